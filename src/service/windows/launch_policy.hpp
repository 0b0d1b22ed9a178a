// Where a client path may lead and which directories a program may run from in
// place, on Windows: the pure rules, over path text and security descriptors,
// so that they are tested without network shares, devices or other accounts;
// and which failed process creations are tried again.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::os {

// Whether `full_path`, as GetFullPathNameW returns it, names a file on a drive
// by letter: "X:\..." and nothing else. Refused: UNC paths (\\server\share),
// every \\?\ and \\.\ form (\\?\UNC\, \\?\GLOBALROOT\, pipes, devices; the
// reserved names NUL, CON, ... come back as \\.\NUL and the like), and a colon
// after the drive's, which names an alternate data stream.
bool is_drive_path(std::wstring_view full_path);

// The rights over a file or a directory that let an account change what a
// program loads from it, or give itself that power: write or append data (in a
// directory: add a file or a subdirectory), write attributes or extended
// attributes, delete it or (in a directory) any of its entries, change its DACL
// or owner, and the generic rights that hold any of these.
inline constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                            FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                            GENERIC_ALL | MAXIMUM_ALLOWED;

// Whether nobody but the system, administrators, the installer service and
// `service_user` (the trusted accounts) can change the directory (or the file)
// that `sd` describes, or what is later made inside it: its owner is trusted,
// and every allow ACE that grants one of kWriteRights names a trusted account,
// whatever its inheritance flags (an inherit-only ACE gives its rights to every
// file later made inside, such as the program's own DLLs). CREATOR OWNER's ACEs
// pass: they go to whoever creates an entry, and with every other write grant
// trusted only a trusted account can. A deny ACE grants nothing (and is not
// counted on to take a grant back); an allow ACE of a kind whose SID is not
// read here counts against. A missing (null) DACL grants everyone everything.
bool directory_is_admin_only(PSECURITY_DESCRIPTOR sd, PSID service_user);

// Whether no untrusted account can rename, delete or replace the directory
// that `folder` describes inside its parent, which `parent` describes: both
// owners are trusted, no allow ACE of the folder itself gives an untrusted
// account DELETE, WRITE_DAC or WRITE_OWNER (or GENERIC_ALL), and none of the
// parent's gives one FILE_DELETE_CHILD, WRITE_DAC or WRITE_OWNER. Adding new
// entries to the parent is allowed (the root of a system drive lets users make
// folders), and so are inherit-only ACEs, which apply to neither. Checked for
// every directory from the program's up to the volume root, it keeps the path
// naming the directories that were checked.
bool folder_keeps_its_place(PSECURITY_DESCRIPTOR folder, PSECURITY_DESCRIPTOR parent, PSID service_user);

// Whether every local user may read the file that `sd` describes: an allow
// ACE (not inherit-only) gives Everyone, Authenticated Users or Users the right
// to read its data, and no deny ACE takes that right from any account. A null
// DACL grants everyone everything. A refusal shows the digest of such a file
// only: anyone could have computed it.
bool users_may_read(PSECURITY_DESCRIPTOR sd);

// The child's PATH: the folders of `path` (";"-separated, each possibly in
// double quotes) for which `admin_only` (given the folder without its quotes)
// holds, in their order, ";"-separated; empty entries are left out. A DLL name
// that is neither beside the program nor the system's is searched for in
// every PATH folder, so a folder a user can write would hand that user the
// child's rights.
template <class AdminOnly>
std::wstring filtered_path(std::wstring_view path, AdminOnly admin_only) {
  std::wstring out;
  while (!path.empty()) {
    std::size_t end = path.find(L';');
    std::wstring_view entry = path.substr(0, end);
    path = end == std::wstring_view::npos ? std::wstring_view() : path.substr(end + 1);
    std::wstring_view folder = entry;
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
      folder = folder.substr(1, folder.size() - 2);
    if (folder.empty() || !admin_only(std::wstring(folder))) continue;
    if (!out.empty()) out += L';';
    out += entry;
  }
  return out;
}

// How far the check of what lies beside an in-place program goes, as natively:
// the program's folder and its subfolders down to kFolderDepth levels (the
// folder itself is level 1), at most kFolderEntries entries in all; a deeper
// subfolder, a reparse point, or more entries, and the program runs from a
// private copy. Each entry must pass directory_is_admin_only().
inline constexpr int kFolderDepth = 3;
inline constexpr std::size_t kFolderEntries = 4096;

// Whether a volume on a disk attached by `bus` may hold a program that runs in
// place: not one on a bus for media a user carries in (USB, SD, MMC, FireWire),
// even when the volume reports itself a fixed drive: its owner and ACE SIDs
// were written on another machine, where Administrators and SYSTEM have the
// same SIDs as here. Every other bus, an unknown one included, passes (the
// drive type has been checked to be fixed).
bool bus_keeps_program_in_place(STORAGE_BUS_TYPE bus);

// How many times the launch asks for its child process at most.
inline constexpr int kProcessCreationAttempts = 3;

// Runs `create` (a process creation that returns 0 or the error it failed
// with) until it succeeds, fails with another error than ERROR_INTERNAL_ERROR,
// or has been tried kProcessCreationAttempts times; returns its last result.
// Wine's CreateProcessW fails now and then with ERROR_INTERNAL_ERROR: the new
// process's Unix side exits during its start, before it has become the
// Windows process (without Wine's preloader a library may already sit where
// Wine must map a page at a fixed address), and the server ends the start
// without an exit code. No process is returned and no code of the program has
// run, so the same request can be made again. Every other error stands at
// once: it is the system's answer about the request (an access check, a
// policy, a file that is no program), which another try would only repeat.
template <class Create>
DWORD create_with_retries(Create create) {
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 1; attempt <= kProcessCreationAttempts; ++attempt) {
    error = create();
    if (error != ERROR_INTERNAL_ERROR) break;
  }
  return error;
}

}  // namespace orvane::os
