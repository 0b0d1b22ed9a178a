// Writing a verified file's private copy, shared by the platforms' OS layers:
// the bytes each read delivers are staged and written in larger pieces, so a
// copy costs a system call per 64 KiB instead of one per 4 KiB read; and the one
// copy kept for later launches (KeptCopy).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "service/hub/os/os_process.hpp"

namespace orvane::os {

// The size of the pieces the copy is written in.
inline constexpr std::size_t kCopyPiece = 64 * 1024;

// Appends `bytes` to the copy (staged; written once a piece is full). A failure
// is kept in copy.failure, and the copy takes no more bytes after it.
void append_to_copy(VerifiedFile::Copy& copy, std::span<const unsigned char> bytes);

// Writes what is staged. Called before the copy is closed for writing.
void flush_copy(VerifiedFile::Copy& copy);

// This platform's write of all of `bytes` to the copy's handle: "" when done,
// or the failure's text.
std::string write_to_copy(const OwnedHandle& handle, std::span<const unsigned char> bytes);

// The copy kept under `pinned_digest` for a program named `name`; none when
// the kept copy (if any) is another's, and for an empty digest.
std::shared_ptr<const KeptCopy> kept_copy_for(std::string_view pinned_digest, std::string_view name);

// Keeps `copy`, just launched, in place of the copy kept before.
void keep_copy(std::shared_ptr<const KeptCopy> copy);

// Keeps no copy any more if `copy` is the one kept (a launch from it failed).
void forget_copy(const KeptCopy* copy);

// This platform's launch (see launch()); launch() adds what is said there of
// a kept copy whose launch fails.
Result<LaunchedChild, std::string> launch_image(VerifiedFile& file, std::string_view arg);

// The file name at the end of `path`, after its last `separator`.
std::string_view file_name_of(std::string_view path, char separator);

}  // namespace orvane::os
