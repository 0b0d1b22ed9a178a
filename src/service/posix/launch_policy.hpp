// Which programs may run in place natively: the pure rule, over what fstat,
// fstatfs and lstat report, so that it is tested without making files owned by
// other users or mounting file systems.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::os {

// The owner and mode of one directory, as lstat reports them.
struct DirectoryStat {
  uid_t owner = 0;
  mode_t mode = 0;
};

// Whether nobody but root and `service_user` can add a file to the program's
// directory or put another directory in its place. `chain` starts with the
// directory that holds the program and goes up to "/". Each entry must be a
// directory (not a link) owned by root or `service_user`. The program's own
// directory must not be writable by group or others; an ancestor may be if it
// is sticky (as /tmp is), since then nobody else may rename or remove the
// root-owned entry below it. With a POSIX ACL the group bits are the ACL's mask,
// which bounds every named user and group entry, so the same test covers ACLs.
bool directories_are_private(std::span<const DirectoryStat> chain, uid_t service_user);

// The identity, owner and mode of one file, as fstat or lstat report them.
struct FileStat {
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  nlink_t links = 0;
};

// What fstatfs reports of the file system that holds a file: its type (the
// magic number) and its mount flags (ST_* of <sys/statvfs.h>).
struct FileSystemStat {
  long type = 0;
  unsigned long flags = 0;
};

// Whether the file system stores ownership and modes itself and has the kernel
// enforce them, so that "owned by root, not writable by others" means that no
// one else can change the file. An allow-list of local file systems: anything
// else (an unknown type included) fails, and the program then runs from a
// private copy, which costs memory but never refuses a start. It leaves out
// FUSE (a daemon, possibly a user's, reports owners and serves the bytes),
// network file systems (a server does), FAT, exFAT, NTFS and ISO 9660 (one
// owner for every file, chosen by whoever mounted them), hugetlbfs, proc and
// the other pseudo file systems. A mount with nosuid fails too: that is how a
// mount is marked as not trusted for privilege, and what a user mount (fstab
// `user`, `users`), a desktop's mount of removable media and every FUSE mount
// by a user carry. Flags the kernel does not mark as filled in (ST_VALID) are not known, and fail.
bool file_system_enforces_ownership(const FileSystemStat& fs);

// What the OS layer found out about a file opened to be launched.
struct ProgramStat {
  FileStat opened;                   // fstat of the open descriptor
  std::optional<FileSystemStat> fs;  // fstatfs of it; none when that failed
  // lstat of the descriptor's final path, looked up again; none when nothing is
  // there (a memfd's "/memfd:name (deleted)", a file since removed).
  std::optional<FileStat> named;
  std::span<const DirectoryStat> chain;  // the final path's directories, as for directories_are_private()
};

// Whether the program may run in place with `service_user`'s rights: the open
// file is a regular file that still has a name (a memfd or a removed file has
// none), is owned by root or `service_user` and is writable by nobody else, on
// a file system that enforces that (file_system_enforces_ownership()); its
// final path, looked up again, names that very file (device and inode): a path
// under /proc/<pid>/root/ of a process in another mount namespace reports the
// other namespace's path, which here names another file or none; and the
// directories of that path pass directories_are_private(). Anything else runs
// from a private copy of the bytes hashed.
bool program_may_run_in_place(const ProgramStat& program, uid_t service_user);

// Where a file is in the service's own view of the file system: its device,
// inode and the id of the mount it was reached through (statx STATX_MNT_ID).
// The same device and inode reached through another mount (another mount
// namespace's, a bind mount a user made there) has another mount id.
struct MountedFile {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount = 0;
  friend bool operator==(const MountedFile&, const MountedFile&) = default;
};

// Whether the file the service reopened at the verified file's final path, in
// its own mount namespace and without following any link, is the verified file
// reached through the same mount; either unknown fails.
bool reopened_is_verified(const std::optional<MountedFile>& verified, const std::optional<MountedFile>& reopened);

// How far the check of what lies beside an in-place program goes: the entries
// of the program's folder and of its subfolders down to kFolderDepth levels
// (the folder itself is level 1), at most kFolderEntries entries in all. A
// deeper subfolder, or more entries, and the program runs from a private copy.
inline constexpr int kFolderDepth = 3;
inline constexpr std::size_t kFolderEntries = 4096;

// One entry below the program's folder, as fstatat (not following links)
// reports it. For a symbolic link, `link_in_folder` tells whether its target
// is a plain name (no '/'), so an entry of the same folder, which is checked
// in its own right.
struct EntryStat {
  dev_t device = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  bool link_in_folder = false;
};

// Whether nobody but root and `service_user` can write, replace or change the
// rights of the entry: it is on the program's own device (no mount point under
// the folder), owned by a trusted account, and neither its group nor others
// may write it (for a subfolder: add, rename or remove its entries, even with
// the sticky bit). A symbolic link is accepted only as a link to a sibling.
bool folder_entry_is_private(const EntryStat& entry, dev_t program_device, uid_t service_user);

// Whether a user who could not read the file itself could learn its digest
// from a refusal: the digest is shown only when others may read the file and
// search every folder of `chain` (the file's folder first, up to "/").
bool readable_by_anyone(mode_t file_mode, std::span<const DirectoryStat> chain);

// The argv[0] a private copy runs under: the program's file name with control
// characters left out and no leading '-' (a login shell's mark), "program" when
// nothing is left.
std::string copy_argv0(std::string_view name);

}  // namespace orvane::os
