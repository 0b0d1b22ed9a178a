#!/usr/bin/python3
"""A racer that keeps changing what a start request's path names, between the
demo program and a bad build of it, while start requests name that path; and a
sampler of the process table while starts overlap.

The bad build is the demo with its "argc=" text changed to "ARGC=": it passes
for the demo in every way but its digest and its echo output, so a start that
ran it shows in the log. Two ways to swap, both from the Linux side:
  symlink: the path goes through a directory symbolic link that is replaced,
           atomically, by one naming the other build's directory;
  rename:  a hard link of one build is renamed over the path itself, so the same
           two files take turns under the name.
With `twin` the second build is a byte-for-byte copy of the demo instead: every
start must then get through.

Used by test_process_slot.py and by scripts/load.sh:
    swap_racer.py PORT DEMO_PATH ROUNDS [symlink|rename|twin-rename] ...
"""
import contextlib
import multiprocessing
import os
import pathlib
import random
import re
import shutil
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from http_client import Endpoint, http1, start  # noqa: E402

FILE_CHANGED = "the program file changed after it was verified"
# A launch the system refused: its message and " (os error N)".
LAUNCH_FAILURE = re.compile(r".+ \(os error \d+\)")


def refusal(computed, expected):
    return ("The SHA256 hash of the program requesting execution is: " + computed +
            ". The helper program only allows execution of applications with the SHA256 hash: " + expected + ".")


def log_entries(server):
    text = http1(server, "GET", "/logs").body.decode("utf-8")
    return text[:-1].split("\n\n") if text else []


class Layout:
    """The two builds and the swapped path in a fresh directory. `name` is the
    program's file name; `seen_by_service` turns a Linux path into the
    service's form. With `open_to_everyone` every directory of it is one any
    local user may write (as root, owned by nobody), so the service runs the
    program from its private copy."""

    def __init__(self, demo, mode, seen_by_service=str, open_to_everyone=False):
        self.mode = mode
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="orvane-racer-"))
        # Searchable by everyone: a refusal shows the digest of a file any
        # local user could read, and only of such a file.
        self.root.chmod(0o755)
        demo = pathlib.Path(demo)
        good = demo.read_bytes()
        bad = good if mode.startswith("twin") else good.replace(b"argc=", b"ARGC=")
        assert bad != good or mode.startswith("twin")
        self.builds = []
        for label, data in (("good", good), ("other", bad)):
            d = self.root / label
            d.mkdir()
            (d / demo.name).write_bytes(data)
            (d / demo.name).chmod(0o755)
            self.builds.append(d / demo.name)
        if mode == "symlink":
            (self.root / "link").symlink_to(self.builds[0].parent)
            self.path = self.root / "link" / demo.name
        else:
            (self.root / "swap").mkdir()
            self.path = self.root / "swap" / demo.name
            os.link(self.builds[0], self.path)
        self.service_path = seen_by_service(self.path)
        self.swaps = 0
        if open_to_everyone:
            for d in [self.root] + [p for p in self.root.iterdir() if p.is_dir() and not p.is_symlink()]:
                d.chmod(0o777)
                if os.geteuid() == 0:
                    os.chown(d, 65534, 65534)

    def swap(self, which):
        """Makes the path name build `which` (0 good, 1 the other), atomically."""
        if self.mode == "symlink":
            new = self.root / "link.new"
            with contextlib.suppress(FileNotFoundError):
                new.unlink()
            new.symlink_to(self.builds[which].parent)
            os.replace(new, self.root / "link")
        else:
            new = self.path.with_name(".next")
            with contextlib.suppress(FileNotFoundError):
                new.unlink()
            os.link(self.builds[which], new)
            os.replace(new, self.path)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def _swap_until(layout, done, swaps, hold):
    """The racer process: swaps until `done` is set, then leaves the good build
    at the path. Varying pauses land the swaps in every phase of a start; now
    and then the good build is left in place longer, for a time in the range
    `hold` (seconds), so that whole starts can pass without a swap."""
    n = 0
    while not done.is_set():
        n += 1
        layout.swap(n % 2)
        swaps.value = n
        time.sleep(random.uniform(*hold) if n % 2 == 0 and random.random() < 0.2 else random.uniform(0, 0.003))
    layout.swap(0)


@contextlib.contextmanager
def racing(layout, hold):
    """Swaps the path back and forth in a process of its own for the duration
    (a thread would wait for the interpreter lock while the client works)."""
    context = multiprocessing.get_context("fork")
    done = context.Event()
    swaps = context.Value("l", 0)
    racer = context.Process(target=_swap_until, args=(layout, done, swaps, hold), daemon=True)
    racer.start()
    try:
        yield
    finally:
        done.set()
        racer.join(30)
        layout.swaps = swaps.value
    if racer.exitcode != 0:
        raise AssertionError(f"the racer failed (exit status {racer.exitcode}) after {layout.swaps} swaps")


def race(server, demo, mode, rounds, expected_digest, seen_by_service=str, hold=(0.005, 0.03), timeout=30.0,
         open_to_everyone=False):
    """Runs `rounds` start requests at the swapped path while the racer runs and
    returns the counts (`hold`: the racer's longer pauses, a few starts long): launched (and ran the demo), refused (the bad build's
    digest), changed (found changed at the launch), failed (the launch failed
    with a system error, so nothing ran: Wine's process creation can fail so
    while the file is renamed under it), bad (the bad build ran), unexpected
    (any other reply, with the replies), swaps. `open_to_everyone`: see Layout."""
    layout = Layout(demo, mode, seen_by_service, open_to_everyone)
    bad_digest = None
    if not mode.startswith("twin"):
        import hashlib
        bad_digest = hashlib.sha256(layout.builds[1].read_bytes()).hexdigest()
    counts = {"launched": 0, "refused": 0, "changed": 0, "failed": 0, "bad": 0, "unexpected": []}
    try:
        with racing(layout, hold):
            for _ in range(rounds):
                arg = "echo:" + uuid.uuid4().hex[:12]
                reply = start(server, layout.service_path, arg)
                if reply == "":
                    tail = " arg=" + arg.encode().hex()
                    deadline = time.monotonic() + timeout
                    while True:
                        line = next((e for e in log_entries(server) if e.endswith(tail)), None)
                        if line is not None or time.monotonic() > deadline:
                            break
                        time.sleep(0.005)
                    if line == "argc=2" + tail:
                        counts["launched"] += 1
                    else:
                        counts["bad"] += 1
                elif bad_digest is not None and reply == refusal(bad_digest, expected_digest):
                    counts["refused"] += 1
                elif reply == FILE_CHANGED:
                    counts["changed"] += 1
                elif LAUNCH_FAILURE.fullmatch(reply):
                    counts["failed"] += 1
                else:
                    counts["unexpected"].append(reply)
        counts["swaps"] = layout.swaps
        return counts
    finally:
        layout.remove()


def race_until(enough, batches, *args, **kwargs):
    """race() again and again, at most `batches` times, until the summed counts
    satisfy `enough(counts)`: how the swaps and the starts interleave depends on
    the machine's load, so a batch may miss what the test needs to have seen.
    Returns the summed counts, with the number of batches run."""
    total = {"launched": 0, "refused": 0, "changed": 0, "failed": 0, "bad": 0, "unexpected": [], "swaps": 0}
    for batch in range(1, batches + 1):
        counts = race(*args, **kwargs)
        for key, value in counts.items():
            total[key] += value
        total["batches"] = batch
        if total["bad"] or total["unexpected"] or enough(total):
            break
    return total


def sample_overlapping_starts(server, path, starters, running_marked):
    """Sends `starters` start requests at once, each naming `path` with an arg
    that holds a marker and waits, while a sampler reads the process table
    (running_marked(marker) -> pids) as fast as it can. Returns the replies, the
    largest number of marked processes alive at one sample, and the samples."""
    marker = "m" + uuid.uuid4().hex[:12]
    replies = [None] * starters
    barrier = threading.Barrier(starters + 1)
    done = threading.Event()
    most, samples = 0, 0

    def sampler():
        nonlocal most, samples
        barrier.wait()
        while not done.is_set():
            most = max(most, len(running_marked(marker)))
            samples += 1

    def starter(i):
        barrier.wait()
        replies[i] = start(server, path, f"line:{marker} {i};wait")

    threads = [threading.Thread(target=sampler)] + [threading.Thread(target=starter, args=(i,)) for i in range(starters)]
    for t in threads[1:]:
        t.start()
    # The sampler joins the barrier last so that its first sample comes with the first start.
    threads[0].start()
    for t in threads[1:]:
        t.join()
    # More looks once every start has replied: at least `starters` of them, so
    # that a busy machine, which may have run the sampler little meanwhile,
    # still gives a count that means something.
    after = samples
    deadline = time.monotonic() + 30
    while samples < after + starters and time.monotonic() < deadline:
        time.sleep(0.01)
    done.set()
    threads[0].join()
    most = max(most, len(running_marked(marker)))
    return replies, most, samples


def main():
    port, demo, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    modes = sys.argv[4:] or ["symlink", "rename", "twin-rename"]
    import hashlib
    digest = hashlib.sha256(pathlib.Path(demo).read_bytes()).hexdigest()
    server = Endpoint(port)
    failed = False
    for mode in modes:
        began = time.monotonic()
        c = race(server, demo, mode, rounds, digest)
        print(f"racer {mode}: {rounds} starts in {time.monotonic() - began:.1f} s, {c['swaps']} swaps: "
              f"launched {c['launched']}, refused {c['refused']}, found changed {c['changed']}, "
              f"failed {c['failed']}, bad launches {c['bad']}, other replies {len(c['unexpected'])}")
        if c["bad"] or c["unexpected"] or c["launched"] == 0 or (mode.startswith("twin") and c["launched"] != rounds):
            failed = True
            for reply in c["unexpected"][:5]:
                print(f"  other reply: {reply!r}")
    with contextlib.suppress(Exception):
        http1(server, "POST", "/stop")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
