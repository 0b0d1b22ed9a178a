#include "service/hub/supervision/verification.hpp"

#include <array>

#include "service/hub/expected_digest.hpp"

namespace orvane::hub {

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
  auto digest = file_digest_hex(*file);
  if (!digest) return Failure<std::string>{refusal_message("")};
  if (*digest != expected_digest()) return Failure<std::string>{refusal_message(*digest)};
  return std::move(*file);
}

}  // namespace orvane::hub
