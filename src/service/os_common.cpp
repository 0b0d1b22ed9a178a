// The parts of the OS layer (service/hub/os/os.hpp) that read the same on every
// platform, built into each platform's layer beside its own files.
#include <algorithm>
#include <string>

#include "service/hub/os/os.hpp"
#include "service/os_copy.hpp"

namespace orvane::os {

std::string describe(OsError error) {
  return system_message(error.code) + " (os error " + std::to_string(error.code) + ")";
}

std::string fatal_diagnostic(std::string_view message, const std::source_location& where) {
  std::string line = "fatal error on thread " + current_thread_label() + " at ";
  line += where.file_name();
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += message;
  return line;
}

void append_to_copy(VerifiedFile::Copy& copy, std::span<const unsigned char> bytes) {
  if (!copy.failure.empty()) return;
  if (copy.staged.capacity() < kCopyPiece) copy.staged.reserve(kCopyPiece);
  while (!bytes.empty()) {
    std::size_t take = std::min(bytes.size(), kCopyPiece - copy.staged.size());
    copy.staged.insert(copy.staged.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (copy.staged.size() == kCopyPiece) {
      flush_copy(copy);
      if (!copy.failure.empty()) return;
    }
  }
}

void flush_copy(VerifiedFile::Copy& copy) {
  if (copy.failure.empty() && !copy.staged.empty()) {
    copy.failure = write_to_copy(copy.handle, copy.staged);
    if (copy.failure.empty()) copy.written += static_cast<std::int64_t>(copy.staged.size());
  }
  copy.staged.clear();
}

}  // namespace orvane::os
