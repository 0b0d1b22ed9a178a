// One HTTP/1.x connection as a protocol engine: request bytes in, reply bytes
// out, no I/O of its own. Requests are routed as soon as their head is complete;
// the start route's body is collected first (after an interim 100 Continue when
// the client asked for it). Pipelined requests are answered in order, their
// replies appended to one output buffer so that they go out in one write.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvane::hub {

class RouteTable;

// Request-head limits of the HTTP/1 layer.
inline constexpr std::size_t kHttp1HeadLimit = 417792;   // read buffer bounding the head
inline constexpr std::size_t kHttp1TargetLimit = 65534;  // request target bytes
inline constexpr std::size_t kHttp1FieldLimit = 100;     // header fields per request

class Http1Connection {
 public:
  explicit Http1Connection(const RouteTable& table);
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Processes received bytes and appends every reply they complete to `out`.
  // Route handlers run inside this call.
  void receive(std::string_view data, std::string& out);

  // The peer ended its side of the connection.
  void receive_eof(std::string& out);

  // True once the connection is to be closed after `out` has been written:
  // after a reply to a faulty head, a body read failure, or a request that
  // does not keep the connection alive. Later input is ignored.
  bool closing() const;

  // Between requests: nothing in progress and no input kept, so the engine can
  // be dropped and a new one would carry on exactly where this one stands.
  bool idle() const;

  // Closing after a whole request that asked for it, with no input left unread:
  // the connection can be closed at once, with no need to drain the peer.
  bool closing_cleanly() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::hub
