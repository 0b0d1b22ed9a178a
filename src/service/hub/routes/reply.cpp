/*
 * Looks up a status's reason phrase in a fixed switch; the views returned point at string
 * literals, so they stay valid throughout the run.
 */
#include "service/hub/routes/reply.hpp"

namespace orvane::hub {

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "";
  }
}

}  // namespace orvane::hub
