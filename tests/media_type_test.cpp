/*
 * Runs tables of header values through is_json_content_type and parse_media_type. The parser must
 * split a value into type, subtype and suffix, or give nullopt if the value or one of its
 * parameters is malformed; the JSON check gives only yes or no. The last test pins the parsed
 * parts as views into the caller's text, so a MediaType is usable only as long as that text lives.
 */
#include "service/hub/routes/media_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace orvane::hub {
namespace {

struct ContentTypeCase {
  std::string_view value;
  bool json;
};

// A suffix after json is ignored, but json as the suffix of another subtype does not count, so
// vnd.x+json is refused. The last '+' makes the split: json+a+b has the subtype json+a, which is
// not json.
TEST(IsJsonContentType, AcceptsJsonInAnyCaseWithAnyParametersOrSuffix) {
  const ContentTypeCase cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json;charset=utf-8", true},
      {"application/json; charset=latin1", true},
      {"application/json+x", true},
      {"application/json;a=1;  b=\"quoted; with \\ and space\"  ;c=2", true},
      {"application/json;\ta=1", false},  // only spaces may precede a parameter
      {"text/plain", false},
      {"text/json", false},
      {"application/*", false},
      {"*/*", false},
      {"application/vnd.x+json", false},
      {"application/json+a+b", false},
      {"application/+json", false},  // a leading '+' is part of the subtype
      {"application/json ;charset=utf-8", false},
      {"application/json\xC3\xA9", false},
      {"application/json;charset=\"a\tb\"", false},
      {"", false},
  };
  for (const ContentTypeCase& c : cases) {
    // The quotes make an empty value or a stray space visible in the failure text.
    EXPECT_EQ(is_json_content_type(c.value), c.json) << '"' << c.value << '"';
  }
}

struct ParseCase {
  std::string_view value;
  std::optional<MediaType> expected;  // nullopt: not a media type
};

// The default suffix is empty, so "a/b" and "a/b+" would expect the same suffix: the comparison
// cannot tell a missing one from an empty one.
MediaType media(std::string_view type, std::string_view subtype, std::string_view suffix = {}) {
  return MediaType{type, subtype, suffix};
}

// Spaces may follow a quoted parameter value but not a bare one: x="v" with two spaces after it
// parses, x=y with one does not.
TEST(ParseMediaType, SplitsTypeSubtypeAndSuffixAndChecksParameters) {
  const ParseCase cases[] = {
      {"*/*", media("*", "*")},
      {"text/plain", media("text", "plain")},
      {"application/vnd.x+json", media("application", "vnd.x", "json")},
      {"application/a+b+c;x=y", media("application", "a+b", "c")},
      {"application/+json", media("application", "+json")},
      {"application/json+", media("application", "json", "")},
      {"a/b;x=\"\"", media("a", "b")},
      {"a/b;x=\"v\"  ", media("a", "b")},
      {"a/b; x=1;y=\"2\"", media("a", "b")},
      // Not media types.
      {"", std::nullopt},
      {"/json", std::nullopt},
      {"application", std::nullopt},
      {"application/", std::nullopt},
      {"application/;x=y", std::nullopt},
      {"application /json", std::nullopt},
      {"application/ json", std::nullopt},
      {"app lication/json", std::nullopt},
      {"a/b/c", std::nullopt},
      {"a/b;", std::nullopt},
      {"a/b; ", std::nullopt},
      {"a/b;;x=y", std::nullopt},
      {"a/b;x", std::nullopt},
      {"a/b;x=", std::nullopt},
      {"a/b;=y", std::nullopt},
      {"a/b;x =y", std::nullopt},
      {"a/b;x= y", std::nullopt},
      {"a/b;x=y ", std::nullopt},
      {"a/b;x=y ;z=w", std::nullopt},
      {"a/b;x=\"unclosed", std::nullopt},
      {"a/b;x=\"v\"w", std::nullopt},
      {"a/b;x=v\"w\"", std::nullopt},
      {" a/b", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    const std::optional<MediaType> parsed = parse_media_type(c.value);
    // ASSERT, not EXPECT: the lines below dereference both optionals, so they must agree first.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << '"' << c.value << '"';
    if (!parsed) continue;
    EXPECT_EQ(parsed->type, c.expected->type) << c.value;
    EXPECT_EQ(parsed->subtype, c.expected->subtype) << c.value;
    EXPECT_EQ(parsed->suffix, c.expected->suffix) << c.value;
  }
}

TEST(ParseMediaType, ViewsPointIntoTheValue) {
  const std::string_view value = "application/json+x;q=1";
  const std::optional<MediaType> parsed = parse_media_type(value);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type.data(), value.data());
  // Addresses are compared, since a copy with the same text would pass a comparison of text.
  // "application/" is 12 bytes long, and "json+" adds 5, which puts the suffix at 17.
  EXPECT_EQ(parsed->subtype.data(), value.data() + 12);
  EXPECT_EQ(parsed->suffix.data(), value.data() + 17);
}

}  // namespace
}  // namespace orvane::hub
