// Writing a verified file's private copy, shared by the platforms' OS layers:
// the bytes each read delivers are staged and written in larger pieces, so a
// copy costs a system call per 64 KiB instead of one per 4 KiB read.
#pragma once

#include <span>
#include <string>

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

}  // namespace orvane::os
