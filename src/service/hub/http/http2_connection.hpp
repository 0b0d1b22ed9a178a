// One cleartext HTTP/2 connection (prior knowledge) as a protocol engine around
// an nghttp2 server session: bytes in, bytes out, no I/O of its own. Every stream
// is one request, routed as soon as its header block is in: a rejection is
// answered at once, the stream's DATA dropped, and a long upload still coming
// after the reply is stopped (RST_STREAM NO_ERROR). Only a start stream
// whose head was accepted collects its body; it is routed once the body is in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/routes/reply.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::hub {

// The values this server announces and uses.
inline constexpr std::uint32_t kHttp2InitialWindow = 1048576;
inline constexpr std::uint32_t kHttp2ConnectionWindow = 1048576;
inline constexpr std::uint32_t kHttp2MaxFrameSize = 16384;
inline constexpr std::uint32_t kHttp2MaxHeaderListSize = 16777216;

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A request taken from one stream, owning its texts.
struct Http2Request {
  std::int32_t stream_id = 0;
  std::string method, path, content_type, body;
  std::vector<std::string> hosts;  // :authority and every host field, in order
  bool has_content_type = false, has_origin = false;

  RequestHead head() const;
};

// Where requests whose handler may block are routed: off the connection's
// thread, so one slow request does not stall the connection's other streams.
class Http2Offload {
 public:
  virtual ~Http2Offload() = default;
  // Takes the request; its reply comes back through Http2Connection::complete.
  virtual void offload(std::unique_ptr<Http2Request> request) = 0;
};

class Http2Connection {
 public:
  // Queues the server's SETTINGS and connection WINDOW_UPDATE. Without an
  // offload every request is routed inline.
  explicit Http2Connection(const RouteTable& table, Http2Offload* offload = nullptr);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Feeds received bytes (the client preface first). False on a connection
  // error: send what produce() yields, then close.
  bool receive(std::string_view data);

  // Appends every frame the session wants to send.
  void produce(std::string& out);

  // The reply of an offloaded request. Dropped if its stream has closed.
  void complete(std::int32_t stream_id, Reply reply);

  // True when the session neither wants to read nor to write.
  bool finished() const;

  // Requests handed to the offload whose reply has not come back.
  std::size_t outstanding() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::hub
