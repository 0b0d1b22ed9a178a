// Executable verification: the SHA-256 digest of the file a start request names,
// compared with EXPECTED_DIGEST, and the refusal text for a file that differs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "service/hub/os/os_process.hpp"
#include "service/hub/os/sync.hpp"
#include "service/hub/result.hpp"

namespace orvane::hub {

// The 64-character lowercase hexadecimal SHA-256 digest of the rest of `file`,
// read in pieces of at most 4096 bytes.
Result<std::string> file_digest_hex(os::ProgramFile& file);

// The same for a rest of exactly `size` bytes: fails as soon as more arrive (a
// file growing while it is read), without reading on, and at an end before them.
Result<std::string> file_digest_hex(os::ProgramFile& file, std::int64_t size);

// How many starts hash at once, at most: all processors but one (one on a
// single processor), so that the I/O workers always find one free. Further
// starts wait their turn.
unsigned hashing_slots();

// Hashing is the one part of a start that keeps a processor busy (about a
// second per GiB of the pinned program natively). A gate lets at most `slots`
// starts hash at once (the service's: hashing_slots()), so that the I/O
// workers always find a processor free and other clients are answered while
// starts are verified; further starts wait their turn. Nothing else is held
// while a start waits here or hashes. Thread-safe.
class HashGate {
 public:
  explicit HashGate(unsigned slots) : free_(slots) {}
  HashGate(const HashGate&) = delete;
  HashGate& operator=(const HashGate&) = delete;

  // Runs `work` once a slot is free, and frees the slot after it.
  template <class F>
  auto run(F work) {
    {
      std::unique_lock lock(mutex_);
      freed_.wait(lock, [&] { return free_ > 0; });
      --free_;
    }
    struct Release {
      HashGate& gate;
      ~Release() {
        {
          std::lock_guard lock(gate.mutex_);
          ++gate.free_;
        }
        gate.freed_.notify_one();
      }
    } release{*this};
    return work();
  }

 private:
  os::Mutex mutex_;
  os::ConditionVariable freed_;
  unsigned free_;  // GUARDED_BY(mutex_)
};

// Why a start's file was refused: it could not be opened as a program file
// (missing, not a regular file on a local volume, no access), it is not of
// the pinned size, its bytes could not be read as opened, or its digest
// differs.
enum class RefusalKind : std::uint8_t { unopened, size, unread, digest };

// The name a refusal's kind goes by in the audit trail.
std::string_view refusal_kind_name(RefusalKind kind);

// A refused start: its kind, and the text the client gets back.
struct Refusal {
  RefusalKind kind;
  std::string message;
};

// The text a refused start request gets back; `computed` is the file's digest,
// or empty when the file could not be opened or read.
std::string refusal_message(std::string_view computed);

// Opens the file at `path`, hashes it and compares the digest with
// EXPECTED_DIGEST. Accepted: the file, still open, so that the launch runs
// exactly what was hashed. Refused: the refusal message, the file closed. A
// file whose size at the open is not EXPECTED_SIZE is refused before it is
// read, with an empty computed digest, as one that cannot be opened; so is one
// whose bytes read differ in number from that size. The hashing runs in `gate`.
Result<os::ProgramFile, Refusal> verify_executable(std::string_view path, HashGate& gate);

}  // namespace orvane::hub
