// Where a client path may lead and which directories a program may run from in
// place, on Windows: the pure rules, over path text and security descriptors,
// so that they are tested without network shares, devices or other accounts.
#pragma once

#include <windows.h>

#include <string_view>

namespace orvane::os {

// Whether `full_path`, as GetFullPathNameW returns it, names a file on a drive
// by letter: "X:\..." and nothing else. Refused: UNC paths (\\server\share),
// every \\?\ and \\.\ form (\\?\UNC\, \\?\GLOBALROOT\, pipes, devices; the
// reserved names NUL, CON, ... come back as \\.\NUL and the like), and a colon
// after the drive's, which names an alternate data stream.
bool is_drive_path(std::wstring_view full_path);

// Whether nobody but the system, administrators, the installer service and
// `service_user` can add a file or a directory to the directory that `sd`
// describes, or change who may: its owner is one of them, and every ACE that
// grants one of those rights (add file, add subdirectory, write DAC, write
// owner, generic write or all) to the directory itself names one of them. An
// inherit-only ACE applies to what is created inside, not to the directory,
// and a deny ACE grants nothing; an allow ACE of a kind whose SID is not read
// here counts against. A missing (null) DACL grants everyone everything.
bool directory_is_admin_only(PSECURITY_DESCRIPTOR sd, PSID service_user);

}  // namespace orvane::os
