// Fuzzes the media-type check. A parsed media type must be made of views into
// the value: the type, then "/", then the subtype and its suffix, all token
// characters, with the suffix after the last '+' of the subtype. Parsing the parts
// written back must give the same parts, and is_json_content_type must agree
// with the parse and the byte rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "service/hub/routes/media_type.hpp"

namespace {

using orvane::fuzz::check;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool all_token(std::string_view text) {
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}
bool equals_lowercase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}
bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto parsed = orvane::hub::parse_media_type(value);

  bool visible = true;
  for (char c : value) visible = visible && ((c >= 0x20 && c <= 0x7E) || c == '\t');
  bool json = visible && parsed && equals_lowercase(parsed->type, "application") && equals_lowercase(parsed->subtype, "json");
  check(orvane::hub::is_json_content_type(value) == json, "is_json_content_type disagrees with the parse", value);
  if (!parsed) return 0;

  const orvane::hub::MediaType& m = *parsed;
  check(within(m.type, value) && within(m.subtype, value) && (m.suffix.empty() || within(m.suffix, value)),
        "parts do not point into the value", value);
  check(!m.type.empty() && all_token(m.type) && all_token(m.subtype) && all_token(m.suffix),
        "parts hold other than token characters", value);
  check(m.type.data() == value.data() && value.substr(m.type.size()).starts_with('/') &&
            m.subtype.data() == value.data() + m.type.size() + 1,
        "value does not begin with type \"/\" subtype", value);
  if (!m.suffix.empty()) {
    check(!m.subtype.empty() && m.suffix.data() == m.subtype.data() + m.subtype.size() + 1 && m.suffix.data()[-1] == '+',
          "suffix does not follow the subtype's '+'", value);
    check(m.suffix.find('+') == std::string_view::npos, "suffix is not after the last '+'", value);
  }

  // The parts alone, without parameters, read back as the same parts.
  std::string bare = std::string(m.type) + "/" + std::string(m.subtype);
  std::size_t after_subtype = m.type.size() + 1 + m.subtype.size();
  if (after_subtype < value.size() && value[after_subtype] == '+') bare += "+" + std::string(m.suffix);
  auto again = orvane::hub::parse_media_type(bare);
  check(again && again->type == m.type && again->subtype == m.subtype && again->suffix == m.suffix,
        "the bare media type reads differently", bare);
  return 0;
}
