#include "service/hub/supervision/verification.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

#include "service/hub/expected_digest.hpp"
#include "service/hub/os/os.hpp"

namespace orvane::hub {

namespace {

// Hashing is the one part of a start that keeps a processor busy for long
// (about a second per GiB natively). At most all processors but one hash at
// once, so that the I/O workers always find one free and other clients are
// answered while large files are verified; further starts wait their turn.
// Nothing else is held while a start waits here or hashes.
class HashGate {
 public:
  explicit HashGate(unsigned slots) : free_(slots) {}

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
  std::mutex mutex_;
  std::condition_variable freed_;
  unsigned free_;  // GUARDED_BY(mutex_)
};

HashGate& hash_gate() {
  static HashGate* const gate = new HashGate(std::max(1u, os::logical_processor_count() - 1));
  return *gate;
}

}  // namespace

Result<std::string> file_digest_hex(os::VerifiedFile& file) {
  auto sha = os::Sha256::create();
  if (!sha) return fail(sha.error());
  std::array<unsigned char, 4096> buffer{};
  for (;;) {
    auto got = file.read(buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (auto fed = sha->update(std::span(buffer.data(), *got)); !fed) return fail(fed.error());
  }
  auto digest = sha->finish();
  if (!digest) return fail(digest.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest->size());
  for (unsigned char byte : *digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

Result<std::string> file_digest_hex(std::string_view path) {
  auto file = os::VerifiedFile::open(path);
  if (!file) return fail(file.error());
  return file_digest_hex(*file);
}

std::string refusal_message(std::string_view computed) {
  std::string text = "The SHA256 hash of the program requesting execution is: ";
  text += computed;
  text += ". The helper program only allows execution of applications with the SHA256 hash: ";
  text += expected_digest();
  text += '.';
  return text;
}

Result<os::VerifiedFile, std::string> verify_executable(std::string_view path) {
  auto file = os::VerifiedFile::open(path);
  if (!file) return Failure<std::string>{refusal_message("")};
  auto digest = hash_gate().run([&] { return file_digest_hex(*file); });
  if (!digest) return Failure<std::string>{refusal_message("")};
  if (*digest != expected_digest()) return Failure<std::string>{refusal_message(*digest)};
  return std::move(*file);
}

}  // namespace orvane::hub
