#include "service/posix/launch_policy.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace orvane::os {

namespace {

bool owned_by_service(uid_t owner, uid_t service_user) { return owner == 0 || owner == service_user; }

// ZFS is built outside the kernel's tree, and <linux/magic.h> does not name it.
constexpr long kZfsMagic = 0x2fc12fc1;

// The kernel's ST_VALID (linux/statfs.h, not exported to user space): set when
// f_flags holds the mount's flags, which kernels before 2.6.36 did not report.
constexpr unsigned long kFlagsValid = 0x0020;

}  // namespace

bool directories_are_private(std::span<const DirectoryStat> chain, uid_t service_user) {
  if (chain.empty()) return false;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const DirectoryStat& dir = chain[i];
    if (!S_ISDIR(dir.mode)) return false;
    if (!owned_by_service(dir.owner, service_user)) return false;
    bool others_write = (dir.mode & (S_IWGRP | S_IWOTH)) != 0;
    bool sticky = (dir.mode & S_ISVTX) != 0;
    if (others_write && (i == 0 || !sticky)) return false;
  }
  return true;
}

bool file_system_enforces_ownership(const FileSystemStat& fs) {
  if ((fs.flags & kFlagsValid) == 0 || (fs.flags & ST_NOSUID) != 0) return false;
  // f_type is a word of the magic number; compare the low 32 bits, as some
  // ABIs report it sign-extended.
  switch (static_cast<unsigned long>(fs.type) & 0xffffffffUL) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case kZfsMagic:
    case SQUASHFS_MAGIC:         // read-only images (snaps, live systems), loop-mounted by root
    case EROFS_SUPER_MAGIC_V1:
    case OVERLAYFS_SUPER_MAGIC:  // container images: layers of the file systems above
    case TMPFS_MAGIC:            // in memory, owners kept by the kernel; a memfd has no name (see ProgramStat)
      return true;
    default:
      return false;
  }
}

bool program_may_run_in_place(const ProgramStat& program, uid_t service_user) {
  const FileStat& file = program.opened;
  if (!S_ISREG(file.mode) || file.links == 0) return false;
  if (!owned_by_service(file.owner, service_user) || (file.mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  if (!program.fs || !file_system_enforces_ownership(*program.fs)) return false;
  if (!program.named || program.named->device != file.device || program.named->inode != file.inode) return false;
  return directories_are_private(program.chain, service_user);
}

bool reopened_is_verified(const std::optional<MountedFile>& verified, const std::optional<MountedFile>& reopened) {
  return verified && reopened && *verified == *reopened;
}

bool folder_entry_is_private(const EntryStat& entry, dev_t program_device, uid_t service_user) {
  if (entry.device != program_device) return false;
  if (!owned_by_service(entry.owner, service_user)) return false;
  if (S_ISLNK(entry.mode)) return entry.link_in_folder;  // a link's own mode means nothing
  return (entry.mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool readable_by_anyone(mode_t file_mode, std::span<const DirectoryStat> chain) {
  if (chain.empty() || (file_mode & S_IROTH) == 0) return false;
  for (const DirectoryStat& dir : chain) {
    if (!S_ISDIR(dir.mode) || (dir.mode & S_IXOTH) == 0) return false;
  }
  return true;
}

std::string copy_argv0(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    if (out.empty() && c == '-') continue;
    out += c;
  }
  return out.empty() ? std::string("program") : out;
}

}  // namespace orvane::os
