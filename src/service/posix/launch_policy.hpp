// Which programs may run in place natively: the pure rule, over what fstat,
// fstatfs and lstat report, so that it is tested without making files owned by
// other users or mounting file systems.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>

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

}  // namespace orvane::os
