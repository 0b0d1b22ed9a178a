// How a Windows error reads on the error line of a program that could not be
// run as a service: Winapi(Os { code: N, kind: K, message: "…" }).
#pragma once

#include <string>
#include <string_view>

namespace orvane::windows {

// "Winapi(Os { code: <decimal>, kind: <kind>, message: <quoted system text> })".
std::string render_winapi_error(int code);

// The kind name of a Windows error code: a few common codes have a kind of
// their own; every other code, the dispatcher's among them, is "Uncategorized".
std::string_view error_kind_name(int code);

// `text` between double quotes, with the quote, the backslash and control
// characters written as escapes (\" \\ \n \r \t \0 \u{1b}); all else as it is.
std::string quoted_text(std::string_view text);

}  // namespace orvane::windows
