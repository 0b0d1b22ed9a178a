// The date header's value in the HTTP date format (IMF-fixdate).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::hub {

// IMF-fixdate for a time in seconds since 1970-01-01 UTC, e.g.
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::int64_t unix_seconds);

// The current time as IMF-fixdate, formatted at most once a second per thread.
// The view stays valid until this thread's next call.
std::string_view current_http_date();

}  // namespace orvane::hub
