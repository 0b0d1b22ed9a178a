/*
 * Renders a Windows error code as one line of text for the error output. The code picks a kind
 * name and is also looked up as the system's message, which is quoted and escaped before it joins
 * the rest, so line breaks in the message cannot split the line.
 */
#include "service/windows/host_error.hpp"

#include <windows.h>

#include <cstdio>

#include "service/hub/os/os.hpp"

namespace orvane::windows {

std::string render_winapi_error(int code) {
  std::string text = "Winapi(Os { code: ";
  text += std::to_string(code);
  text += ", kind: ";
  text += error_kind_name(code);
  text += ", message: ";
  text += quoted_text(os::system_message(code));
  text += " })";
  return text;
}

std::string_view error_kind_name(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "NotFound";
    case ERROR_ACCESS_DENIED:
      return "PermissionDenied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "AlreadyExists";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "OutOfMemory";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return "BrokenPipe";
    case ERROR_INVALID_PARAMETER:
      return "InvalidInput";
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
      return "TimedOut";
    default:
      return "Uncategorized";
  }
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escape[12];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace orvane::windows
