/*
 * Splits a media type such as "application/vnd.api+json; q=1" into type, subtype and suffix, and
 * tells whether a content type names JSON. The parser measures runs of token characters and
 * requires the right separator after each; parameters are checked for form, then dropped. A
 * malformed value yields nullopt, which the JSON test turns into false.
 */
#include "service/hub/routes/media_type.hpp"

#include "service/hub/ascii.hpp"

#include <cstddef>

namespace orvane::hub {
namespace {

// The separators '/', ';' and '=', the double quote and the space are not token characters, so a
// run stops right at them.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_control_char(char c) {
  // char may be signed: without the cast, bytes from 0x80 up would be negative and count as
  // control characters.
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

// Length of the run of token characters at the start of `s`.
std::size_t token_length(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_token_char(s[n])) ++n;
  return n;
}

// Checks the parameter list that follows a ';' after the subtype:
// name=value pairs separated by ';', each optionally preceded by spaces.
bool valid_parameters(std::string_view rest) {
  for (;;) {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] == ' ') ++i;
    const std::size_t name = token_length(rest.substr(i));
    if (name == 0) return false;
    i += name;
    if (i >= rest.size() || rest[i] != '=') return false;
    ++i;
    if (i < rest.size() && rest[i] == '"') {
      ++i;
      while (i < rest.size() && rest[i] != '"') {
        if (is_control_char(rest[i])) return false;
        ++i;
      }
      if (i >= rest.size()) return false;  // no closing quote
      ++i;
      while (i < rest.size() && rest[i] == ' ') ++i;
    } else {
      const std::size_t value = token_length(rest.substr(i));
      if (value == 0) return false;
      i += value;
    }
    if (i == rest.size()) return true;
    if (rest[i] != ';') return false;
    // Another parameter must follow the ';': for "charset=utf-8;" i is 13, rest becomes empty and
    // the next round fails on its zero-length name.
    rest.remove_prefix(i + 1);
  }
}


}  // namespace

std::optional<MediaType> parse_media_type(std::string_view value) {
  if (value == "*/*") return MediaType{value.substr(0, 1), value.substr(2, 1), {}};

  const std::size_t type_end = token_length(value);
  if (type_end == 0 || type_end == value.size() || value[type_end] != '/') return std::nullopt;
  const std::string_view type = value.substr(0, type_end);

  std::string_view subtype = value.substr(type_end + 1);
  const std::size_t subtype_end = token_length(subtype);
  if (subtype_end == 0) return std::nullopt;
  if (subtype_end < subtype.size()) {
    if (subtype[subtype_end] != ';' || !valid_parameters(subtype.substr(subtype_end + 1))) {
      return std::nullopt;
    }
    subtype = subtype.substr(0, subtype_end);
  }

  std::string_view suffix;
  const std::size_t plus = subtype.rfind('+');
  // The last '+' splits, so "a+b+json" gives "a+b" and "json"; a lone leading '+' stays in the
  // subtype, which is thus never empty.
  if (plus != std::string_view::npos && plus > 0) {
    suffix = subtype.substr(plus + 1);
    subtype = subtype.substr(0, plus);
  }
  return MediaType{type, subtype, suffix};
}

bool is_json_content_type(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // The parser accepts bytes from 0x80 up inside quoted parameter values; this loop refuses them
    // first.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  const std::optional<MediaType> media = parse_media_type(value);
  return media && equals_ignoring_ascii_case(media->type, "application") &&
         equals_ignoring_ascii_case(media->subtype, "json");
}

}  // namespace orvane::hub
