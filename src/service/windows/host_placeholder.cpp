// Service host placeholder; replaced by the real host.
