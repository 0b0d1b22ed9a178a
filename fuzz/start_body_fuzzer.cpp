// Fuzzes decode_start_params. Every input either fails with one of the reader's
// messages followed by a position suffix that points into the body, or decodes
// into texts that are valid UTF-8 and that decode to the same values when
// written back as JSON in the object form (members swapped) and the array form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "service/hub/routes/start_body.hpp"

namespace {

using orvane::fuzz::check;

// check_error compares the whole message with these entries, so a new or reworded fixed message in
// the reader needs a matching entry here. Messages that quote what was found vary with the input
// and go through is_type_message instead.
constexpr std::string_view kSyntaxMessages[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "invalid value: expected key to be a number in quotes",
    "float key must be finite (got NaN or +/-inf)",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
    "expected `\"`",
    "missing field `path`",
    "missing field `arg`",
    "duplicate field `path`",
    "duplicate field `arg`",
    "invalid length 0, expected struct StartParams with 2 elements",
    "invalid length 1, expected struct StartParams with 2 elements",
};

// True for empty text, so callers that need at least one character test the length themselves.
bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_number_char(char c) { return is_digit(c) || c == '-' || c == '.' || c == 'e' || c == 'E' || c == '+'; }

// A decimal number as the suffix writes it: digits, no leading zero.
bool parse_decimal(std::string_view text, std::size_t& value) {
  // Eighteen digits stay below 10^18, so neither the loop below nor the later line_start + column
  // can overflow a 64-bit size_t. A lone "0" passes, since a column may be 0, while "07" is
  // refused.
  if (text.empty() || text.size() > 18 || !all_of(text, is_digit)) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  value = 0;
  for (char c : text) value = value * 10 + static_cast<std::size_t>(c - '0');
  return true;
}

// "invalid type: <found>, expected <what>".
bool is_type_message(std::string_view message) {
  constexpr std::string_view kPrefix = "invalid type: ";
  if (!message.starts_with(kPrefix)) return false;
  std::string_view rest = message.substr(kPrefix.size());
  std::string_view found;
  // The tail is matched at the end because a quoted string may hold the same words: in `string "a,
  // expected a string", expected struct StartParams` only the last part is cut off.
  for (std::string_view expected : {std::string_view(", expected a string"), std::string_view(", expected struct StartParams")}) {
    if (rest.ends_with(expected)) {
      found = rest.substr(0, rest.size() - expected.size());
      break;
    }
  }
  // Empty both when neither tail matched and when nothing stands between the prefix and the tail.
  if (found.empty()) return false;
  if (found == "null" || found == "sequence" || found == "map" || found == "boolean `true`" || found == "boolean `false`")
    return true;
  // The length test leaves at least two characters after the head, so one delimiter cannot count
  // as both the opening and the closing one. With a predicate there must also be something between
  // them: "integer `12`" passes and "integer ``" does not, while an empty string in quotes is
  // accepted.
  auto quoted = [&](std::string_view head, char open, char close, bool (*pred)(char)) {
    if (!found.starts_with(head) || found.size() < head.size() + 2) return false;
    std::string_view inner = found.substr(head.size());
    if (inner.front() != open || inner.back() != close) return false;
    return pred == nullptr || (inner.size() > 2 && all_of(inner.substr(1, inner.size() - 2), pred));
  };
  return quoted("integer ", '`', '`', is_number_char) || quoted("floating point ", '`', '`', is_number_char) ||
         quoted("string ", '"', '"', nullptr);
}

// The suffix " at line L column C" must name a position within the body: line L
// exists, and C bytes after its start, without crossing a line feed, are inside.
void check_error(std::string_view body, std::string_view error) {
  // Searched from the end, because a message can quote text that itself contains " at line ". The
  // code after each check uses the result untested, so it relies on check not returning when the
  // condition is false.
  std::size_t at = error.rfind(" at line ");
  check(at != std::string_view::npos, "error without a position suffix", error);
  std::string_view message = error.substr(0, at);
  std::string_view position = error.substr(at + 9);
  std::size_t gap = position.find(" column ");
  check(gap != std::string_view::npos, "position suffix without a column", error);
  std::size_t line = 0, column = 0;
  check(parse_decimal(position.substr(0, gap), line) && parse_decimal(position.substr(gap + 8), column),
        "malformed position numbers", error);
  check(line >= 1, "line numbers count from 1", error);

  std::size_t line_start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    std::size_t feed = body.find('\n', line_start);
    check(feed != std::string_view::npos, "line beyond the body's line feeds", error);
    line_start = feed + 1;
  }
  check(line_start + column <= body.size(), "column beyond the end of the body", error);
  check(body.substr(line_start, column).find('\n') == std::string_view::npos, "column crosses a line feed", error);

  bool known = false;
  for (std::string_view fixed : kSyntaxMessages) known = known || message == fixed;
  check(known || is_type_message(message), "message is none of the reader's", error);
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length. A continuation byte or a byte from 0xF8
    // up gives 0 and is refused.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    // The shifted mask keeps the lead byte's payload: for C3 A9, n is 2, C3 & 1F is 3, and adding
    // the six bits 0x29 gives 0xE9.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by sequence length, it holds the smallest code point that needs that many bytes.
    // This refuses overlong forms such as C0 80, which decodes to 0.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// A JSON string for `text`; `escape_all` writes every control character and
// the solidus as escapes, otherwise only what must be escaped is.
std::string json_string(std::string_view text, bool escape_all) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative values below 0x20 where char
    // is signed.
    auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (escape_all && ch == '/') {
      out += "\\/";
    } else if (!escape_all && ch == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      // Bytes of multi-byte characters are copied as they are, so the output is valid UTF-8 only
      // if the text is.
      out += ch;
    }
  }
  out += '"';
  return out;
}

void check_round_trip(const std::string& encoded, const orvane::hub::StartParams& expected) {
  auto again = orvane::hub::decode_start_params(encoded);
  // The arguments are evaluated before check runs, so the error is read only when there is one.
  check(again.has_value(), "re-encoded parameters do not decode", again.has_value() ? "" : again.error());
  check(*again == expected, "re-encoded parameters decode to other texts", encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = orvane::hub::decode_start_params(body);
  if (!decoded) {
    check_error(body, decoded.error());
    return 0;
  }
  const orvane::hub::StartParams& params = *decoded;
  // This comes before the round trips because json_string passes non-ASCII bytes through
  // unchanged.
  check(valid_utf8(params.path) && valid_utf8(params.arg), "decoded text is not valid UTF-8");
  check_round_trip("{\"arg\": " + json_string(params.arg, false) + ", \"path\": " + json_string(params.path, false) + "}",
                   params);
  // The tab, line feed and trailing "\r\n" also make the reader skip whitespace before, inside and
  // after the array.
  check_round_trip("\t[" + json_string(params.path, true) + ",\n" + json_string(params.arg, true) + "]\r\n", params);
  return 0;
}
