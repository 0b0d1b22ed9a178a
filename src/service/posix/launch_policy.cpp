#include "service/posix/launch_policy.hpp"

#include <sys/stat.h>

namespace orvane::os {

bool directories_are_private(std::span<const DirectoryStat> chain, uid_t service_user) {
  if (chain.empty()) return false;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const DirectoryStat& dir = chain[i];
    if (!S_ISDIR(dir.mode)) return false;
    if (dir.owner != 0 && dir.owner != service_user) return false;
    bool others_write = (dir.mode & (S_IWGRP | S_IWOTH)) != 0;
    bool sticky = (dir.mode & S_ISVTX) != 0;
    if (others_write && (i == 0 || !sticky)) return false;
  }
  return true;
}

}  // namespace orvane::os
