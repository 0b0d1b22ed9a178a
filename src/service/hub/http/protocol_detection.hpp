// Which engine serves a connection, told from its first bytes: HTTP/2 when they
// are the connection preface (prior knowledge), HTTP/1 as soon as they differ
// from it. Pure: the session keeps the bytes of a read that ended inside the
// preface and asks again with the next ones.
#pragma once

#include <algorithm>
#include <string_view>

#include "service/hub/http/http2_connection.hpp"

namespace orvane::hub {

enum class DetectedProtocol { Undecided, Http1, Http2 };

// `first` is what the connection has received so far (or its first bytes): a
// start of the preface, not the whole of it, is Undecided.
constexpr DetectedProtocol detect_protocol(std::string_view first) {
  std::size_t compared = std::min(first.size(), kHttp2Preface.size());
  if (first.substr(0, compared) != kHttp2Preface.substr(0, compared)) return DetectedProtocol::Http1;
  return compared == kHttp2Preface.size() ? DetectedProtocol::Http2 : DetectedProtocol::Undecided;
}

}  // namespace orvane::hub
