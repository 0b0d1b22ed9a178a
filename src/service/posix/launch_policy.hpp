// Which directories a program may run from in place natively: the pure rule,
// over what lstat reports, so that it is tested without making files owned by
// other users.
#pragma once

#include <sys/types.h>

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

}  // namespace orvane::os
