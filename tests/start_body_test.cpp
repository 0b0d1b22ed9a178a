/*
 * Pins down how decode_start_params turns a JSON request body into a StartParams value or into an
 * exact error text with a line and column. The tests are table driven: a row pairs an input with
 * its expected result, and a loop or the shared expect_rejections helper runs the rows through the
 * decoder. Syntax errors, shape errors and number descriptions have their own tables, and the last
 * two tests build bodies too deep or too long to write out. Error strings are compared whole, so a
 * change of wording or position in the decoder shows up here. The tests share no state and can run
 * in any order.
 */
#include "service/hub/routes/start_body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::hub {
namespace {

using namespace std::string_literals;

// The expected value is brace-initialised by position, path first and then arg, whatever order the
// body gives them in.
struct Accepted {
  std::string body;
  StartParams expected;
};

// Covers bodies that must decode. Objects are matched by member name, so the second row gives arg
// before path and still yields path "1" and arg "2". Arrays are matched by position, path first.
TEST(DecodeStartParams, AcceptsObjectAndArrayForms) {
  const Accepted cases[] = {
      {R"({"path":"C:\\tools\\a.exe","arg":"--x y"})", {"C:\\tools\\a.exe", "--x y"}},
      {" \r\n\t{ \"arg\" : \"2\" ,\n \"path\" : \"1\" } \n", {"1", "2"}},
      {R"(["p", "a"])", {"p", "a"}},
      {R"({"path":"","arg":""})", {"", ""}},
      // Other members are skipped whatever they hold; names match with case.
      {R"({"n":-1.5E+3,"o":{"a":[1,{"b":null}],"t":true,"f":false,"e":{},"l":[ ]},"path":"p",)"
       R"("s":"\ud800 \"","Path":1,"arg":"a","z":0})",
       {"p", "a"}},
      // Every escape; a surrogate pair; NUL is kept.
      {R"({"path":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00","arg":"\u0000x"})",
       {"\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\0x"s}},
      // Member names are compared once their escapes are resolved.
      {R"({"p\u0061th":"x","\u0061rg":"y"})", {"x", "y"}},
      {"{\"path\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"arg\":\"\xF4\x8F\xBF\xBF\"}",
       {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"}},
  };
  for (const Accepted& c : cases) {
    const auto decoded = decode_start_params(c.body);
    // Stops the test on failure because the next check dereferences the result. The streamed
    // message is evaluated only when the assertion fails, so error() is not called on a successful
    // decode.
    ASSERT_TRUE(decoded) << c.body << "\n" << decoded.error();
    EXPECT_EQ(*decoded, c.expected) << c.body;
  }
}

struct Rejected {
  std::string body;
  std::string error;
};

// Runs the half-open range [first, last) and compares full messages. The ASSERT returns from this
// helper alone, so an input that decodes unexpectedly leaves the rows after it unchecked, while a
// wrong message does not stop the loop.
void expect_rejections(const Rejected* first, const Rejected* last) {
  for (; first != last; ++first) {
    const auto decoded = decode_start_params(first->body);
    ASSERT_FALSE(decoded) << first->body;
    EXPECT_EQ(decoded.error(), first->error) << first->body;
  }
}

TEST(DecodeStartParams, ReportsSyntaxErrorsJustPastTheOffendingByte) {
  const Rejected cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"path":"ab)", "EOF while parsing a string at line 1 column 11"},
      {R"({"path")", "EOF while parsing an object at line 1 column 7"},
      {R"({"path":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
      {R"({"x":[1,{"a":)", "EOF while parsing a value at line 1 column 13"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"path" "a"})", "expected `:` at line 1 column 9"},
      {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {R"({"path":"a" "arg":"b"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":{"a":1 "b"}})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"path":x})", "expected value at line 1 column 9"},
      {R"({"path":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1e+)", "EOF while parsing a value at line 1 column 8"},
      {R"({"path":1e400})", "number out of range at line 1 column 13"},
      {R"(["\ud800"])", "unexpected end of hex escape at line 1 column 9"},
      {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"(["\udc00"])", "invalid unicode code point at line 1 column 8"},
      {R"(["\u12"])", "invalid escape at line 1 column 7"},
      {"[\"\\u12", "EOF while parsing a string at line 1 column 6"},
      {"[\"\xFF\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"\xE0\x80\x80\"]", "invalid unicode code point at line 1 column 4"},  // overlong
      {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 4"},  // surrogate
      {"[\"\xC3\"]", "invalid unicode code point at line 1 column 4"},
      {"[\"\xC3", "EOF while parsing a string at line 1 column 3"},
      {"{\"x\":\"\xFF\"}", "invalid unicode code point at line 1 column 7"},  // skipped, still checked
      {"{\"path\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,"path":"a"})", "key must be a string at line 1 column 2"},
      {R"({"x":{"a":1,2:3}})", "key must be a string at line 1 column 13"},
      {R"({"path":"a",})", "trailing comma at line 1 column 13"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
      {R"({"path":"a","arg":"b"}{})", "trailing characters at line 1 column 23"},
  };
  expect_rejections(std::begin(cases), std::end(cases));
}

// Covers well-formed values of the wrong kind. Scalars are reported after they are read, so null
// in {"path":null} ends at column 12. Arrays and objects are reported before their bracket is
// taken, so [[]] gives column 1, not 2. A shape error also comes before later syntax errors: "5 x"
// complains about the 5 and not about the trailing x.
TEST(DecodeStartParams, ReportsShapeErrorsAtTheCurrentPosition) {
  const Rejected cases[] = {
      {"null", "invalid type: null, expected struct StartParams at line 1 column 4"},
      {R"("a\"b")", "invalid type: string \"a\"b\", expected struct StartParams at line 1 column 6"},
      {"5 x", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
      {R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"path":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"arg":false})", "invalid type: boolean `false`, expected a string at line 1 column 12"},
      {R"(["a",1.5])", "invalid type: floating point `1.5`, expected a string at line 1 column 8"},
      {R"([-7,"a"])", "invalid type: integer `-7`, expected a string at line 1 column 3"},
      {R"([[]])", "invalid type: sequence, expected a string at line 1 column 1"},
      {R"({"path":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {"{\n  \"path\": \"a\",\n  \"arg\": 5\n}",
       "invalid type: integer `5`, expected a string at line 3 column 10"},
      // Missing fields are told at the closing brace, path first.
      {"{}", "missing field `path` at line 1 column 2"},
      {R"({"arg":"a" })", "missing field `path` at line 1 column 12"},
      {R"({"path":"p"})", "missing field `arg` at line 1 column 12"},
      {R"({"path":"p")", "EOF while parsing an object at line 1 column 11"},
      // A repeated field is told at its name: its value is not read.
      {R"({"path":"a","path":5})", "duplicate field `path` at line 1 column 18"},
      {R"({"arg":"a","x":0,"arg" :)", "duplicate field `arg` at line 1 column 23"},
      {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
      {R"([ "a" ])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 7"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  expect_rejections(std::begin(cases), std::end(cases));
}

// Pairs a number as spelled in the body with the way the error message should describe it.
struct NumberCase {
  std::string number;
  std::string found;  // empty: out of range
};

// The limits are the unsigned 64-bit maximum and the signed 64-bit minimum; one step beyond either
// becomes floating point. Negative zero is floating point as well, since an integer would lose its
// sign. Floats are written without an exponent, using the shortest digits that round-trip, padded
// with zeros. Values too small become zero and keep their sign, values too large are errors, and a
// zero mantissa stays zero whatever its exponent.
TEST(DecodeStartParams, DescribesNumbersAsIntegersWhenTheyFit64Bits) {
  const NumberCase cases[] = {
      {"0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"-0", "floating point `-0.0`"},
      {"1.0", "floating point `1.0`"},
      {"1e2", "floating point `100.0`"},
      {"1.25E-3", "floating point `0.00125`"},
      {"123.456e1", "floating point `1234.56`"},
      {"1e308", "floating point `1" + std::string(308, '0') + ".0`"},
      {"5e-324", "floating point `0." + std::string(323, '0') + "5`"},
      {"-1e-400", "floating point `-0.0`"},
      {"0." + std::string(400, '0') + "1", "floating point `0.0`"},
      {"0e999999999999999999999", "floating point `0.0`"},
      {"-1e309", ""},
      {"1" + std::string(400, '0'), ""},
      {"1e999999999999999999999", ""},
  };
  for (const NumberCase& c : cases) {
    // A number is never a valid path, so every row must fail and the message reveals how the
    // number was classified.
    const std::string body = R"({"path":)" + c.number + "}";
    // The error is placed at the number's last byte, which is the body's length less the closing
    // brace. For the number 0 the body has 10 bytes and the column is 9.
    const std::string at = " at line 1 column " + std::to_string(body.size() - 1);
    const auto decoded = decode_start_params(body);
    ASSERT_FALSE(decoded) << body;
    EXPECT_EQ(decoded.error(),
              c.found.empty() ? "number out of range" + at : "invalid type: " + c.found + ", expected a string" + at)
        << c.number;
  }
}

// A skipped member may nest containers until the document as a whole is 127
// levels deep; the next opening bracket ends reading, however deep the rest is.
TEST(DecodeStartParams, BoundsNestingWithoutUsingTheMachineStack) {
  const std::string tail = R"(,"path":"p","arg":"a"})";
  // Puts the brackets in a member the decoder skips, followed by valid path and arg members, so
  // that only the nesting can make the body fail.
  const auto nested = [&](std::size_t depth, std::size_t closed) {
    return R"({"x":)" + std::string(depth, '[') + std::string(closed, ']') + tail;
  };
  // The outer object is itself one level, so 126 arrays reach exactly the limit of 127.
  const auto deepest = decode_start_params(nested(126, 126));
  ASSERT_TRUE(deepest) << deepest.error();
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // two macro arguments.
  EXPECT_EQ(*deepest, (StartParams{"p", "a"}));

  // The prefix {"x": takes 5 bytes, so the 127th bracket, which would open level 128, is at column
  // 5 + 127 = 132.
  const std::string refused = "recursion limit exceeded at line 1 column 132";
  // Both depths must give the same column, which shows that reading stops at the first bracket
  // over the limit and does not depend on what follows.
  for (const std::size_t depth : {127u, 1'000'000u}) {
    const auto decoded = decode_start_params(nested(depth, depth));
    ASSERT_FALSE(decoded) << depth;
    EXPECT_EQ(decoded.error(), refused) << depth;
  }
}

TEST(DecodeStartParams, DecodesBodiesOfSeveralMegabytes) {
  std::string path;
  // Adds 4 bytes 1,048,576 times, giving a path of 4 MiB. The two-byte character in each piece
  // keeps UTF-8 handling at work throughout, and the short arg has an escape to resolve.
  for (int i = 0; i < 1 << 20; ++i) path += "ab\xC3\xA9";
  const std::string body = R"({"arg":"x\n","path":")" + path + R"("})";
  const auto decoded = decode_start_params(body);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->path, path);
  EXPECT_EQ(decoded->arg, "x\n");
}

}  // namespace
}  // namespace orvane::hub
