#include "service/hub/supervision/verification.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "service/hub/expected_digest.hpp"
#include "service/hub/os/os.hpp"

namespace orvane::hub {

namespace {

// Hashes what `file` delivers from its current position to its end. More than
// `limit` bytes stop the reading with a failure that carries no system error
// (its text is never shown); with `exact`, so does an end before `limit` bytes.
Result<std::string> hash_file(os::ProgramFile& file, std::uint64_t limit, bool exact) {
  auto sha = os::Sha256::create();
  if (!sha) return fail(sha.error());
  std::array<unsigned char, 4096> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    auto got = file.read(buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    total += *got;
    if (total > limit) return fail(OsError{});
    if (auto fed = sha->update(std::span(buffer.data(), *got)); !fed) return fail(fed.error());
  }
  if (exact && total != limit) return fail(OsError{});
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

}  // namespace

unsigned hashing_slots() { return std::max(1u, os::logical_processor_count() - 1); }

Result<std::string> file_digest_hex(os::ProgramFile& file) {
  return hash_file(file, std::numeric_limits<std::uint64_t>::max(), false);
}

Result<std::string> file_digest_hex(os::ProgramFile& file, std::int64_t size) {
  if (size < 0) return fail(OsError{});
  return hash_file(file, static_cast<std::uint64_t>(size), true);
}

std::string refusal_message(std::string_view computed) {
  std::string text = "The SHA256 hash of the program requesting execution is: ";
  text += computed;
  text += ". The helper program only allows execution of applications with the SHA256 hash: ";
  text += expected_digest();
  text += '.';
  return text;
}

std::string_view refusal_kind_name(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::unopened: return "unopened";
    case RefusalKind::size: return "size";
    case RefusalKind::unread: return "unread";
    case RefusalKind::digest: return "digest";
  }
  return "unknown";
}

namespace {
Failure<Refusal> refused(RefusalKind kind, std::string_view computed = {}) {
  return {Refusal{kind, refusal_message(computed)}};
}
}  // namespace

Result<os::ProgramFile, Refusal> verify_executable(std::string_view path, HashGate& gate) {
  // Launched only under the pinned digest: a private copy kept from an earlier
  // start of this program may stand in for a new one.
  auto file = os::ProgramFile::open(path, expected_digest(), expected_size());
  if (!file) return refused(RefusalKind::unopened);
  // Only a file of the pinned size is read: any other is refused as one that
  // cannot be opened, before a byte of it is read. So no start reads more than
  // the pinned program's size, and the digest a refusal shows is never that of
  // another file the service can read and the client perhaps cannot.
  if (file->stamp().size != expected_size()) return refused(RefusalKind::size);
  // The size was taken at the open: a file that grows (or shrinks) while it is
  // read is refused when its bytes stop matching it.
  auto digest = gate.run([&] { return file_digest_hex(*file, expected_size()); });
  if (!digest) return refused(RefusalKind::unread);
  // The digest of a file that a client could not read itself is not shown: the
  // connection's owner is not known, so "could" means any local user could.
  if (*digest != expected_digest()) return refused(RefusalKind::digest, file->readable_by_anyone() ? *digest : "");
  return std::move(*file);
}

}  // namespace orvane::hub
