// Which directory chains let a program run in place: every case the rule tells
// apart, as lstat would report it.
#include "service/posix/launch_policy.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <vector>

namespace orvane::os {
namespace {

constexpr uid_t kService = 0;
constexpr uid_t kUser = 1000;
constexpr mode_t kDir = S_IFDIR;

TEST(DirectoriesArePrivate, Table) {
  const DirectoryStat root{0, kDir | 0755};
  const DirectoryStat tmp{0, kDir | 01777};
  struct Case {
    const char* what;
    std::vector<DirectoryStat> chain;  // the program's directory first
    uid_t service;
    bool in_place;
  };
  const Case cases[] = {
      {"/usr/lib/x: root-owned, not writable by others", {{0, kDir | 0755}, {0, kDir | 0755}, root}, kService, true},
      {"the directory itself group-writable", {{0, kDir | 0775}, root}, kService, false},
      {"the directory itself world-writable and sticky (/tmp)", {tmp, root}, kService, false},
      {"a root-owned directory under sticky /tmp", {{0, kDir | 0700}, tmp, root}, kService, true},
      {"an ancestor world-writable without the sticky bit", {{0, kDir | 0755}, {0, kDir | 0777}, root}, kService,
       false},
      {"the directory owned by a user", {{kUser, kDir | 0755}, root}, kService, false},
      {"an ancestor owned by a user", {{0, kDir | 0755}, {kUser, kDir | 0755}, root}, kService, false},
      {"owned by the service's own user", {{kUser, kDir | 0755}, root}, kUser, true},
      {"a link in the chain", {{0, S_IFLNK | 0777}, root}, kService, false},
      {"an ACL mask granting group write", {{0, kDir | 0775}, root}, kService, false},
      {"no chain at all", {}, kService, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directories_are_private(c.chain, c.service), c.in_place) << c.what;
  }
}

}  // namespace
}  // namespace orvane::os
