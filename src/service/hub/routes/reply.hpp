// What the router hands the HTTP layer for one request. The HTTP layer adds the
// content-length and date headers and nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::hub {

inline constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextPlain = "text/plain";

struct Reply {
  std::uint16_t status = 200;
  std::string_view content_type = kTextUtf8;  // always one of the constants above
  std::string body;
  // A body shared with other replies instead of `body` (the logs snapshot):
  // any number of replies that wait to be sent hold one copy of it.
  std::shared_ptr<const std::string> shared_body;

  // The body's bytes, whichever holds them.
  std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

// The standard reason phrase of a status the service sends ("" for others).
std::string_view reason_phrase(std::uint16_t status);

}  // namespace orvane::hub
