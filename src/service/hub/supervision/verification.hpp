// Executable verification: the SHA-256 digest of the file a start request names,
// compared with EXPECTED_DIGEST, and the refusal text for a file that differs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/hub/os/os_process.hpp"
#include "service/hub/result.hpp"

namespace orvane::hub {

// The 64-character lowercase hexadecimal SHA-256 digest of the rest of `file`,
// read in pieces of at most 4096 bytes.
Result<std::string> file_digest_hex(os::ProgramFile& file);

// The same for a rest of exactly `size` bytes: fails as soon as more arrive (a
// file growing while it is read), without reading on, and at an end before them.
Result<std::string> file_digest_hex(os::ProgramFile& file, std::int64_t size);

// The digest of the whole file at `path` (opened, read and closed again); the
// error of a failed open or read otherwise.
Result<std::string> file_digest_hex(std::string_view path);

// How many starts hash at once, at most: all processors but one (one on a
// single processor), so that the I/O workers always find one free. Further
// starts wait their turn.
unsigned hashing_slots();

// The text a refused start request gets back; `computed` is the file's digest,
// or empty when the file could not be opened or read.
std::string refusal_message(std::string_view computed);

// Opens the file at `path`, hashes it and compares the digest with
// EXPECTED_DIGEST. Accepted: the file, still open, so that the launch runs
// exactly what was hashed. Refused: the refusal message, the file closed. A
// file whose size at the open is not EXPECTED_SIZE is refused before it is
// read, with an empty computed digest, as one that cannot be opened; so is one
// whose bytes read differ in number from that size.
Result<os::ProgramFile, std::string> verify_executable(std::string_view path);

}  // namespace orvane::hub
