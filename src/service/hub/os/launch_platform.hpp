// What each platform's OS layer gives the launch flow (launch.cpp), which is
// the same on every platform: the open of a program file and its reads, a
// private copy's creation, writes and hold, the check of a file launched in
// place, and the launch of an image up to the check before its first
// instruction. Implemented in src/service/posix/os_process_posix.cpp and
// src/service/windows/os_process_win.cpp, with the platform's parts (the
// `Native` structs of os_process.hpp). Used by launch.cpp alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "service/hub/os/os_process.hpp"

namespace orvane::os::platform {

// Opens the file at `path` as ProgramFile::open() says, and decides whether it
// may run in place (runs_in_place): the file and its directory can be changed
// by nobody but the trusted accounts. A file whose size is not `pinned_size`
// (when given) is never launched, so it is not looked at further: no start
// can make the service walk a large folder for a file it refuses unread.
Result<ProgramFile::Opened> open_program(std::string_view path, std::optional<std::int64_t> pinned_size);

// One read of the open file, up to buffer.size() bytes; 0 at the end.
Result<std::size_t> read_program(const OwnedHandle& file, std::span<unsigned char> buffer);

// A new, empty private copy for the program named `name`, open for writing;
// a failure to make it is kept in it (Copy::failure).
ProgramFile::Copy create_copy(std::string_view name);

// Writes all of `bytes` to the copy.
Result<void> write_copy(const OwnedHandle& copy, std::span<const unsigned char> bytes);

// Closes the written copy for writing and holds it: nobody can change it from
// here on. Its handle is gone from `copy` then.
Result<CopyImage, LaunchFailure> hold_copy(ProgramFile::Copy& copy);

// Whether the file, to run in place, is unchanged since its open.
bool unchanged_since_open(const ProgramFile& file);

// Launches `image` (a private copy of `file`, held) or, with none, `file` in
// place, as launch() says, and lets it run only when the check before its
// first instruction passes. The image stays the caller's.
Result<LaunchedChild, LaunchFailure> launch_image(const ProgramFile& file, const CopyImage* image,
                                                  std::string_view arg);

// Gives `image`, the new private copy `child` was launched from and that is
// not kept, to the child: released once the child is done with it.
void give_to_child(LaunchedChild& child, CopyImage image);

}  // namespace orvane::os::platform
