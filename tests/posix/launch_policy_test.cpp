// Which programs run in place: every case the rules tell apart, as fstat,
// fstatfs and lstat would report it.
#include "service/posix/launch_policy.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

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

constexpr unsigned long kValid = 0x0020;  // the kernel's ST_VALID

TEST(FileSystemEnforcesOwnership, Table) {
  struct Case {
    const char* what;
    FileSystemStat fs;
    bool enforces;
  };
  const Case cases[] = {
      {"ext4", {EXT4_SUPER_MAGIC, kValid}, true},
      {"xfs", {XFS_SUPER_MAGIC, kValid}, true},
      {"btrfs", {BTRFS_SUPER_MAGIC, kValid}, true},
      {"overlayfs (a container's root)", {OVERLAYFS_SUPER_MAGIC, kValid}, true},
      {"tmpfs", {TMPFS_MAGIC, kValid | ST_RDONLY | ST_NODEV}, true},
      {"xfs, the magic number sign-extended", {static_cast<long>(static_cast<int>(XFS_SUPER_MAGIC)), kValid}, true},
      {"FUSE, even mounted by root without nosuid", {FUSE_SUPER_MAGIC, kValid}, false},
      {"NFS", {NFS_SUPER_MAGIC, kValid}, false},
      {"SMB", {0xfe534d42, kValid}, false},
      {"FAT on removable media", {MSDOS_SUPER_MAGIC, kValid}, false},
      {"hugetlbfs (a memfd's, with MFD_HUGETLB)", {static_cast<long>(HUGETLBFS_MAGIC), kValid}, false},
      {"proc", {PROC_SUPER_MAGIC, kValid}, false},
      {"an unknown type", {0x12345678, kValid}, false},
      {"ext4 mounted nosuid (a user mount, removable media)", {EXT4_SUPER_MAGIC, kValid | ST_NOSUID}, false},
      {"ext4, the flags not reported", {EXT4_SUPER_MAGIC, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_system_enforces_ownership(c.fs), c.enforces) << c.what;
  }
}

TEST(ProgramMayRunInPlace, Table) {
  const DirectoryStat private_chain[] = {{0, kDir | 0755}, {0, kDir | 0755}};
  const DirectoryStat client_chain[] = {{kUser, kDir | 0755}, {0, kDir | 0755}};
  const FileStat installed{10, 20, 0, S_IFREG | 0755, 1};
  const FileSystemStat ext4{EXT4_SUPER_MAGIC, kValid};
  auto with = [&](auto change) {
    ProgramStat program{installed, ext4, installed, private_chain};
    change(program);
    return program;
  };
  struct Case {
    const char* what;
    ProgramStat program;
    uid_t service;
    bool in_place;
  };
  const Case cases[] = {
      {"root's program, root's directories", with([](ProgramStat&) {}), kService, true},
      {"owned by the service's own user", with([](ProgramStat& p) { p.opened.owner = p.named->owner = kUser; }),
       kUser, true},
      {"owned by a user", with([](ProgramStat& p) { p.opened.owner = kUser; }), kService, false},
      {"writable by its group", with([](ProgramStat& p) { p.opened.mode |= S_IWGRP; }), kService, false},
      {"writable by others", with([](ProgramStat& p) { p.opened.mode |= S_IWOTH; }), kService, false},
      {"no name left (a memfd, a removed file)", with([](ProgramStat& p) { p.opened.links = 0; }), kService, false},
      {"not a regular file", with([](ProgramStat& p) { p.opened.mode = S_IFCHR | 0755; }), kService, false},
      {"on FUSE", with([](ProgramStat& p) { p.fs->type = FUSE_SUPER_MAGIC; }), kService, false},
      {"the file system not known", with([](ProgramStat& p) { p.fs.reset(); }), kService, false},
      {"nothing at the final path", with([](ProgramStat& p) { p.named.reset(); }), kService, false},
      {"another file at the final path (another namespace's path)",
       with([](ProgramStat& p) { p.named->inode = 21; }), kService, false},
      {"the same inode number on another device", with([](ProgramStat& p) { p.named->device = 11; }), kService,
       false},
      {"a user's directory", with([&](ProgramStat& p) { p.chain = client_chain; }), kService, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(program_may_run_in_place(c.program, c.service), c.in_place) << c.what;
  }
}

}  // namespace
}  // namespace orvane::os
