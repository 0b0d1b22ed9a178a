// The media-type check of the start request: whether a Content-Type value names
// JSON. Pure text handling, no I/O.
#pragma once

#include <optional>
#include <string_view>

namespace orvane::hub {

// A media type read from a header value. The views point into that value.
struct MediaType {
  std::string_view type;
  std::string_view subtype;  // without the suffix and its '+'
  std::string_view suffix;   // after the last '+' of the subtype that is not its first character; may be empty
};

// Reads `value` as "type/subtype" followed by ";"-separated parameters whose
// values are tokens or quoted strings; "*/*" reads as type "*" and subtype "*".
// Yields nothing when the value is not of that form. Parameters are checked but
// not kept.
std::optional<MediaType> parse_media_type(std::string_view value);

// Whether the value of a request's first Content-Type header names JSON: only
// visible ASCII and tabs, a media type by parse_media_type, type "application"
// and subtype "json" in any ASCII case; parameters and suffix do not matter.
// A request without Content-Type is JSON too, but that is the caller's call.
bool is_json_content_type(std::string_view value);

}  // namespace orvane::hub
