#include "service/hub/routes/start_body.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "service/hub/utf8.hpp"

namespace orvane::hub {
namespace {

// Containers nest fewer than this many levels deep, the document's own object
// counting as the first: the container that would open at this depth ends reading.
constexpr int kDepthLimit = 128;

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kInvalidNumber = "invalid number";

constexpr std::string_view kExpectedField = "a string";
constexpr std::string_view kExpectedDocument = "struct StartParams";
constexpr std::string_view kExpectedLength = "struct StartParams with 2 elements";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out.append(part);
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return concat({"invalid type: ", found, ", expected ", expected});
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The decimal exponent of a number's leading digit, roughly: only its sign is
// used, to tell a number too large for a double from one too small for it.
// `text` is a well-formed JSON number.
long long leading_digit_exponent(std::string_view text) {
  std::size_t i = text.front() == '-' ? 1 : 0;
  const std::size_t integer_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  long long exponent = 0;
  if (text[integer_start] != '0') {
    exponent = static_cast<long long>(i - integer_start) - 1;
  } else if (i < text.size() && text[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < text.size() && text[i] == '0') ++i, ++zeros;
    exponent = -zeros - 1;
  }
  i = text.find_first_of("eE", i);
  if (i == std::string_view::npos) return exponent;
  ++i;
  const bool negative = text[i] == '-';
  if (text[i] == '-' || text[i] == '+') ++i;
  long long written = 0;
  for (; i < text.size() && written < 1'000'000'000'000'000LL; ++i) written = written * 10 + (text[i] - '0');
  return negative ? exponent - written : exponent + written;
}

// A double with the fewest digits that read back as the same value, written
// out in plain decimal notation with at least one digit after the point:
// "1.5", "100.0", "0.0001", "-0.0".
std::string plain_decimal(double value) {
  std::array<char, 32> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific).ptr;
  std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));  // "-1.25e+02"
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t mark = text.find('e');
  std::string digits(1, text.front());
  if (mark > 1) digits.append(text.substr(2, mark - 2));
  int exponent = 0;
  std::string_view written = text.substr(mark + 1);
  const bool negative = written.front() == '-';
  written.remove_prefix(1);
  std::from_chars(written.data(), written.data() + written.size(), exponent);
  if (negative) exponent = -exponent;

  const int count = static_cast<int>(digits.size());
  if (exponent >= count - 1) {
    out.append(digits).append(static_cast<std::size_t>(exponent - (count - 1)), '0').append(".0");
  } else if (exponent >= 0) {
    const auto split = static_cast<std::size_t>(exponent + 1);
    out.append(digits, 0, split).append(".").append(digits, split);
  } else {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  }
  return out;
}

// Reads one document from the front, stopping at the first error. Every
// operation returns false once an error is recorded. An error found at a byte
// that was only looked at points just past that byte; any other error points
// just past the bytes read so far.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool document(StartParams& out) {
    skip_white_space();
    const int c = peek();
    if (c == '{' || c == '[') {
      ++pos_;
      if (!(c == '{' ? object(out) : array(out))) return false;
    } else {
      std::string found;
      if (!scalar(&found)) return false;
      return fail_here(invalid_type(found, kExpectedDocument));
    }
    skip_white_space();
    if (!at_end()) return fail_at_next("trailing characters");
    return true;
  }

  // The recorded error's message with its position.
  std::string error_description() const {
    const std::string_view before = text_.substr(0, error_offset_);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_feed = before.rfind('\n');
    const std::size_t column = last_feed == std::string_view::npos ? before.size() : before.size() - last_feed - 1;
    return concat({message_, " at line ", std::to_string(line), " column ", std::to_string(column)});
  }

 private:
  bool fail_at(std::string_view message, std::size_t offset) {
    message_ = message;
    error_offset_ = offset;
    return false;
  }
  bool fail_here(std::string_view message) { return fail_at(message, pos_); }
  bool fail_at_next(std::string_view message) { return fail_at(message, std::min(pos_ + 1, text_.size())); }

  bool at_end() const { return pos_ >= text_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }

  void skip_white_space() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // The document's object: members in document order, each name then its value.
  // A repeated field is reported at its name; missing fields once the closing
  // brace is read, path before arg.
  bool object(StartParams& out) {
    bool have_path = false;
    bool have_arg = false;
    std::string name;
    for (bool first = true;; first = false) {
      skip_white_space();
      int c = peek();
      if (c < 0) return fail_at_next(kEofObject);
      if (c == '}') break;
      if (!first) {
        if (c != ',') return fail_at_next("expected `,` or `}`");
        ++pos_;
        skip_white_space();
        c = peek();
        if (c < 0) return fail_at_next(kEofValue);
        if (c == '}') return fail_at_next("trailing comma");
      }
      if (c != '"') return fail_at_next("key must be a string");
      ++pos_;
      name.clear();
      if (!string(&name)) return false;

      bool* seen = nullptr;
      std::string* field = nullptr;
      if (name == "path") {
        seen = &have_path;
        field = &out.path;
      } else if (name == "arg") {
        seen = &have_arg;
        field = &out.arg;
      }
      if (seen != nullptr && *seen) {
        // The reader has passed the white space after the name when it notices.
        skip_white_space();
        return fail_here(concat({"duplicate field `", name, "`"}));
      }
      if (!colon()) return false;
      if (field != nullptr) {
        if (!field_value(*field)) return false;
        *seen = true;
      } else if (!skip_value(1)) {
        return false;
      }
    }
    ++pos_;  // the closing brace
    if (!have_path) return fail_here("missing field `path`");
    if (!have_arg) return fail_here("missing field `arg`");
    return true;
  }

  // The document's array: exactly two strings, path then arg.
  bool array(StartParams& out) {
    std::string* const fields[] = {&out.path, &out.arg};
    for (std::size_t i = 0; i < 2; ++i) {
      skip_white_space();
      int c = peek();
      if (c < 0) return fail_at_next(kEofList);
      if (c == ']') {
        ++pos_;
        return fail_here(concat({"invalid length ", std::to_string(i), ", expected ", kExpectedLength}));
      }
      if (i > 0) {
        if (c != ',') return fail_at_next("expected `,` or `]`");
        ++pos_;
        skip_white_space();
        if (peek() == ']') return fail_at_next("trailing comma");
      }
      if (!field_value(*fields[i])) return false;
    }
    skip_white_space();
    const int c = peek();
    if (c == ']') {
      ++pos_;
      return true;
    }
    if (c < 0) return fail_at_next(kEofList);
    if (c == ',') {
      ++pos_;
      skip_white_space();
      if (peek() == ']') return fail_at_next("trailing comma");
    }
    return fail_at_next("trailing characters");
  }

  bool colon() {
    skip_white_space();
    if (at_end()) return fail_at_next(kEofObject);
    if (peek() != ':') return fail_at_next("expected `:`");
    ++pos_;
    return true;
  }

  // A value that must be a string, decoded into `out`.
  bool field_value(std::string& out) {
    skip_white_space();
    if (peek() == '"') {
      ++pos_;
      return string(&out);
    }
    std::string found;
    if (peek() == '[') {
      found = "sequence";  // the bracket is not read
    } else if (peek() == '{') {
      found = "map";
    } else if (!scalar(&found)) {
      return false;
    }
    return fail_here(invalid_type(found, kExpectedField));
  }

  // Reads a null, boolean, number or string. With `found`, the value is
  // checked in full and described as an "invalid type" message shows it.
  bool scalar(std::string* found) {
    const int c = peek();
    if (c < 0) return fail_at_next(kEofValue);
    switch (c) {
      case 'n':
        return literal("null", found, "null");
      case 't':
        return literal("true", found, "boolean `true`");
      case 'f':
        return literal("false", found, "boolean `false`");
      case '"': {
        ++pos_;
        if (found == nullptr) return string(nullptr);
        std::string text;
        if (!string(&text)) return false;
        *found = concat({"string \"", text, "\""});
        return true;
      }
      default:
        break;
    }
    if (c == '-' || is_digit(c)) {
      const std::size_t start = pos_;
      if (!number()) return false;
      return found == nullptr || describe_number(text_.substr(start, pos_ - start), *found);
    }
    return fail_at_next("expected value");
  }

  bool literal(std::string_view word, std::string* found, std::string_view description) {
    ++pos_;
    for (const char expected : word.substr(1)) {
      if (at_end()) return fail_here(kEofValue);
      if (text_[pos_++] != expected) return fail_here("expected ident");
    }
    if (found != nullptr) *found = description;
    return true;
  }

  // Checks the syntax of a number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (peek() == '-') ++pos_;
    if (at_end()) return fail_here(kEofValue);
    const char first = text_[pos_++];
    if (first == '0') {
      if (is_digit(peek())) return fail_at_next(kInvalidNumber);
    } else if (is_digit(first)) {
      skip_digits();
    } else {
      return fail_here(kInvalidNumber);
    }
    if (peek() == '.') {
      ++pos_;
      if (!required_digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!required_digits()) return false;
    }
    return true;
  }

  void skip_digits() {
    while (is_digit(peek())) ++pos_;
  }

  bool required_digits() {
    if (at_end()) return fail_here(kEofValue);
    if (!is_digit(peek())) return fail_at_next(kInvalidNumber);
    skip_digits();
    return true;
  }

  // Integers that fit 64 bits read as integers; others as floating point. A
  // magnitude beyond the largest double is an error, one below the smallest
  // is zero.
  bool describe_number(std::string_view text, std::string& found) {
    const char* const first = text.data();
    const char* const last = text.data() + text.size();
    if (text.find_first_of(".eE") == std::string_view::npos) {
      bool fits = false;
      if (text.front() == '-') {
        std::int64_t value = 0;
        // "-0" has a sign only a floating-point zero can keep.
        fits = std::from_chars(first, last, value).ec == std::errc{} && value != 0;
      } else {
        std::uint64_t value = 0;
        fits = std::from_chars(first, last, value).ec == std::errc{};
      }
      if (fits) {
        found = concat({"integer `", text, "`"});
        return true;
      }
    }
    double value = 0;
    if (std::from_chars(first, last, value).ec == std::errc::result_out_of_range) {
      if (leading_digit_exponent(text) >= 0) return fail_here("number out of range");
      value = text.front() == '-' ? -0.0 : 0.0;
    }
    found = concat({"floating point `", plain_decimal(value), "`"});
    return true;
  }

  // Reads a string after its opening quote. With `out`, appends the text with
  // its escapes resolved, which must be valid UTF-8, surrogate escapes paired.
  // Without, only checks the syntax: raw bytes must still be valid UTF-8.
  bool string(std::string* out) {
    std::size_t run = pos_;  // start of the bytes not yet copied to `out`
    for (;;) {
      if (at_end()) return fail_here(kEofString);
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c >= 0x20 && c != '"' && c != '\\') {
        if (c < 0x80) {
          ++pos_;
        } else if (!utf8_sequence()) {
          return false;
        }
        continue;
      }
      if (out != nullptr) out->append(text_.data() + run, pos_ - run);
      ++pos_;
      if (c == '"') return true;
      if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (!escape(out)) return false;
      run = pos_;
    }
  }

  // One multi-byte UTF-8 sequence, its lead byte at the current position. A
  // failure is reported just past the byte that broke the sequence.
  bool utf8_sequence() {
    const Utf8Sequence sequence = next_utf8_sequence(text_.substr(pos_));
    if (sequence.valid()) {
      pos_ += sequence.length;
      return true;
    }
    if (sequence.length != 0 && pos_ + sequence.well_formed == text_.size()) {
      pos_ = text_.size();
      return fail_here(kEofString);
    }
    pos_ += sequence.well_formed + (sequence.length != 0 ? 1 : 0);
    return fail_here(kInvalidCodePoint);
  }

  // One escape after its backslash.
  bool escape(std::string* out) {
    if (at_end()) return fail_here(kEofString);
    char resolved = 0;
    switch (text_[pos_++]) {
      case '"': resolved = '"'; break;
      case '\\': resolved = '\\'; break;
      case '/': resolved = '/'; break;
      case 'b': resolved = '\b'; break;
      case 'f': resolved = '\f'; break;
      case 'n': resolved = '\n'; break;
      case 'r': resolved = '\r'; break;
      case 't': resolved = '\t'; break;
      case 'u': return unicode_escape(out);
      default: return fail_here("invalid escape");
    }
    if (out != nullptr) out->push_back(resolved);
    return true;
  }

  // A \u escape after its "u"; a leading surrogate must be followed by the
  // escape of a trailing one.
  bool unicode_escape(std::string* out) {
    std::uint32_t unit = 0;
    if (!hex_unit(unit)) return false;
    if (out == nullptr) return true;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here(kInvalidCodePoint);
    std::uint32_t code_point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      for (const char expected : {'\\', 'u'}) {
        if (at_end()) return fail_here(kEofString);
        if (text_[pos_++] != expected) return fail_here("unexpected end of hex escape");
      }
      std::uint32_t trailing = 0;
      if (!hex_unit(trailing)) return false;
      if (trailing < 0xDC00 || trailing > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00);
    }
    append_utf8(*out, code_point);
    return true;
  }

  bool hex_unit(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_here(kEofString);
      const int digit = hex_digit_value(text_[pos_++]);
      if (digit < 0) return fail_here("invalid escape");
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // Skips one well-formed value of any type inside a container at `depth`.
  // Open containers are kept on a small fixed stack instead of recursion, so
  // deep input costs no machine stack.
  bool skip_value(int depth) {
    std::array<char, kDepthLimit> closers{};  // the closing bracket of each open container
    int open = 0;
    for (;;) {
      // A value starts here.
      skip_white_space();
      const int c = peek();
      if (c == '[' || c == '{') {
        ++pos_;
        if (depth + open + 1 >= kDepthLimit) return fail_here("recursion limit exceeded");
        const char closer = c == '[' ? ']' : '}';
        closers[static_cast<std::size_t>(open++)] = closer;
        skip_white_space();
        if (at_end()) return fail_at_next(closer == ']' ? kEofList : kEofObject);
        if (peek() != closer) {
          if (closer == '}' && !skipped_member_name()) return false;
          continue;
        }
        ++pos_;
        --open;
      } else if (!scalar(nullptr)) {
        return false;
      }
      // A value has ended: close containers until another value is due.
      for (;;) {
        if (open == 0) return true;
        const char closer = closers[static_cast<std::size_t>(open - 1)];
        skip_white_space();
        if (at_end()) return fail_at_next(closer == ']' ? kEofList : kEofObject);
        if (peek() == closer) {
          ++pos_;
          --open;
          continue;
        }
        if (peek() != ',') return fail_at_next(closer == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++pos_;
        skip_white_space();
        if (peek() == closer) return fail_at_next("trailing comma");
        if (closer == '}' && !skipped_member_name()) return false;
        break;
      }
    }
  }

  // A member name of a skipped object and the colon after it.
  bool skipped_member_name() {
    if (at_end()) return fail_at_next(kEofValue);
    if (peek() != '"') return fail_at_next("key must be a string");
    ++pos_;
    return string(nullptr) && colon();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string message_;
  std::size_t error_offset_ = 0;
};

}  // namespace

Result<StartParams, std::string> decode_start_params(std::string_view body) {
  Reader reader(body);
  StartParams params;
  if (!reader.document(params)) return Failure{reader.error_description()};
  return params;
}

}  // namespace orvane::hub
