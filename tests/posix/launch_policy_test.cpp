// Which programs run in place: every case the rules tell apart, as fstat,
// fstatfs and lstat would report it.
#include "service/posix/launch_policy.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::os {
namespace {

// Root. Rows that pass kUser as the service instead show that the service's own user is accepted
// as an owner beside root.
constexpr uid_t kService = 0;
constexpr uid_t kUser = 1000;
constexpr mode_t kDir = S_IFDIR;

// The program's own directory is held to a stricter rule than those above it. Sticky /tmp fails as
// the first entry but passes as an ancestor, because the sticky bit keeps other users from
// renaming or removing a directory that root owns there.
TEST(DirectoriesArePrivate, Table) {
  // Stands for "/", the last entry of each chain that is not empty.
  const DirectoryStat root{0, kDir | 0755};
  const DirectoryStat tmp{0, kDir | 01777};
  struct Case {
    const char* what;
    std::vector<DirectoryStat> chain;  // the program's directory first
    uid_t service;
    bool in_place;
  };
  // The ACL row has the same mode as the group-writable one: with an ACL, stat shows its mask in
  // the group bits, so the mode check covers both. An empty chain means nothing is known about the
  // directories, and that counts as not private.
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

// Without this bit the other flags say nothing, so a missing ST_NOSUID would prove nothing either;
// the ext4 row with flags 0 is refused for that.
constexpr unsigned long kValid = 0x0020;  // the kernel's ST_VALID

// The accepted types form a list, and a type outside it, such as 0x12345678, is refused. A listed
// type still fails when mounted nosuid, while read-only and nodev make no difference, as the tmpfs
// row shows.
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
  // The program file stays root's in this case, but whoever owns its directory can rename it away
  // and put another file in its place.
  const DirectoryStat client_chain[] = {{kUser, kDir | 0755}, {0, kDir | 0755}};
  // Device 10, inode 20, owner root, mode and one link. The rows about another file change only
  // the inode to 21 or the device to 11.
  const FileStat installed{10, 20, 0, S_IFREG | 0755, 1};
  const FileSystemStat ext4{EXT4_SUPER_MAGIC, kValid};
  // Builds a row from a program that passes every rule and applies one change to that copy, so a
  // refusal points at the rule under test. A new rule needs a baseline that still passes, or the
  // refusals below would prove nothing.
  auto with = [&](auto change) {
    // The same stat goes in twice, as the opened file and as what is found at its path, since the
    // two must agree on device and inode.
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

TEST(ReopenedIsVerified, Table) {
  // Device, inode and mount id. All three must match: {10, 20, 178} is the same file, yet it is
  // refused for its mount alone.
  const MountedFile verified{10, 20, 133};
  struct Case {
    const char* what;
    // nullopt means that the file or its mount could not be determined. One missing side is enough
    // for a refusal.
    std::optional<MountedFile> verified, reopened;
    bool same;
  };
  const Case cases[] = {
      {"the same file through the same mount", verified, verified, true},
      {"the same file through another mount (a user's bind in its namespace)", verified, MountedFile{10, 20, 178},
       false},
      {"another file at the path", verified, MountedFile{10, 21, 133}, false},
      {"no mount id reported", std::nullopt, verified, false},
      {"nothing reopened", verified, std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(reopened_is_verified(c.verified, c.reopened), c.same) << c.what;
}

// Judges one entry of the program's folder by owner, write bits and device. Unlike an ancestor
// directory in the first table, a world-writable subfolder is not excused by the sticky bit:
// others could still add files to it.
TEST(FolderEntryIsPrivate, Table) {
  // The device of the folder itself. An entry on another one, 11 in the table, is a mount point
  // and is refused even with root as owner and mode 0755.
  constexpr dev_t kDevice = 10;
  struct Case {
    const char* what;
    // The last member matters for links: true if the target is a sibling. A link's mode of 0777 is
    // no ground for refusal, so its owner and its target decide.
    EntryStat entry;
    uid_t service;
    bool in_place;
  };
  const Case cases[] = {
      {"root's library, 0755", {kDevice, 0, S_IFREG | 0755}, kService, true},
      {"root's library, 0666", {kDevice, 0, S_IFREG | 0666}, kService, false},
      {"root's library, group-writable", {kDevice, 0, S_IFREG | 0664}, kService, false},
      {"a user's library, 0644 (its owner may chmod it)", {kDevice, kUser, S_IFREG | 0644}, kService, false},
      {"the service user's library", {kDevice, kUser, S_IFREG | 0644}, kUser, true},
      {"root's subfolder, 0755", {kDevice, 0, kDir | 0755}, kService, true},
      {"root's subfolder, 0777", {kDevice, 0, kDir | 0777}, kService, false},
      {"root's subfolder, world-writable and sticky", {kDevice, 0, kDir | 01777}, kService, false},
      {"a mount point under the folder", {11, 0, kDir | 0755}, kService, false},
      {"a link to a sibling", {kDevice, 0, S_IFLNK | 0777, true}, kService, true},
      {"a link elsewhere", {kDevice, 0, S_IFLNK | 0777, false}, kService, false},
      {"a user's link to a sibling", {kDevice, kUser, S_IFLNK | 0777, true}, kService, false},
      {"a world-writable FIFO", {kDevice, 0, S_IFIFO | 0666}, kService, false},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_entry_is_private(c.entry, kDevice, c.service), c.in_place) << c.what;
}

// Others need the read bit on the file and the search bit on each folder above it. Read permission
// on a folder is not needed, so 0711 passes, while a single 0700 anywhere in the chain hides the
// file. An empty chain gives false, as nothing shows that others can reach the file.
TEST(ReadableByAnyone, Table) {
  const DirectoryStat open_dir{0, kDir | 0755}, root_only{0, kDir | 0700}, search_only{0, kDir | 0711};
  struct Case {
    const char* what;
    mode_t mode;
    std::vector<DirectoryStat> chain;
    bool shown;
  };
  const Case cases[] = {
      {"0644 under 0755 folders", S_IFREG | 0644, {open_dir, open_dir}, true},
      {"0644 under a folder others may only search", S_IFREG | 0644, {search_only, open_dir}, true},
      {"0640: others may not read it", S_IFREG | 0640, {open_dir, open_dir}, false},
      {"0644 under root's 0700 folder (/root)", S_IFREG | 0644, {open_dir, root_only}, false},
      {"the folders not known (a memfd, another namespace's path)", S_IFREG | 0644, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(readable_by_anyone(c.mode, c.chain), c.shown) << c.what;
}

// Control bytes are dropped, leading hyphens are removed, and "program" stands in when nothing is
// left. The hyphens must be judged without the control bytes: "\x7f-tool" would otherwise keep its
// hyphen and look like an option or a login shell's name. "-\n-" loses its line feed, then both
// hyphens, and becomes "program".
TEST(CopyArgv0, Table) {
  // Only the control byte of an escape sequence goes, not the printable text after it: ESC is
  // dropped from the fourth name and "[2J" stays.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"demo", "demo"},
      {"-demo", "demo"},
      {"--x-y", "x-y"},
      {"de\nmo\x1b[2J", "demo[2J"},
      {"\x7f-tool", "tool"},
      {"", "program"},
      {"-\n-", "program"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays
  };
  for (const auto& [name, argv0] : cases) EXPECT_EQ(copy_argv0(name), argv0) << name;
}

}  // namespace
}  // namespace orvane::os
