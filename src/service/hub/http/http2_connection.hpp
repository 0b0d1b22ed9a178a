// One cleartext HTTP/2 connection (prior knowledge) as a protocol engine around
// an nghttp2 server session: bytes in, bytes out, no I/O of its own. Every stream
// is one request, routed as soon as its header block is in: a rejection is
// answered at once, the stream's DATA dropped, and a long upload still coming
// after the reply is stopped (RST_STREAM NO_ERROR). Only a start stream
// whose head was accepted collects its body; it is routed once the body is in.
// A body over kStartBodyLimit gets the 400 of a body read failure as soon as
// it outgrows the limit, and its stream is reset after that reply. The bodies
// collected at once are bounded per connection and for all connections together
// (kHttp2BodyStreams, kHttp2BodyStreamsTotal); a start stream beyond either
// bound is refused at its headers (RST_STREAM REFUSED_STREAM) and nothing of
// its body is kept, and one that has not brought its whole body within
// kHttp2StartBodyTime is reset (RST_STREAM CANCEL), its place freed.
//
// What a peer may make the connection hold is bounded: the streams open at
// once, the header block of each, the frames that make no progress in a row,
// and the output waiting to be sent. Once that output reaches kOutputLimit the
// engine feeds nghttp2 nothing more (the rest of the bytes it was given wait
// here) until the session has taken it: no new stream starts and no control
// frame is answered meanwhile, so a peer that does not read fills its own
// windows and socket instead of this connection's memory.
//
// It answers a session's questions as every engine does (engine.hpp), after
// nghttp2's own two: want_read and want_write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/hub/http/engine.hpp"
#include "service/hub/http/http2_frame_gate.hpp"
#include "service/hub/routes/reply.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::hub {

// The values this server announces and uses.
inline constexpr std::uint32_t kHttp2InitialWindow = 1048576;
inline constexpr std::uint32_t kHttp2ConnectionWindow = 1048576;
inline constexpr std::uint32_t kHttp2MaxFrameSize = 16384;

// Streams a client may have open at once: announced in the first SETTINGS
// frame, and one beyond it is refused (RST_STREAM REFUSED_STREAM while the
// client has not yet acknowledged the SETTINGS, a connection PROTOCOL_ERROR
// after). A client of this service sends a few requests at a time; 100 is what
// busy web servers allow a browser, and it bounds the records and replies one
// connection holds.
inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 100;

// A block of more than kHttp2HeaderFieldLimit fields (pseudo-header fields
// aside) gets the 431 an HTTP/1 head gets, a :path over kHttp1TargetLimit the
// 414; their fields are dropped as they come. What blocks may decode to at all
// is the frame gate's (http2_frame_gate.hpp).
inline constexpr std::size_t kHttp2HeaderFieldLimit = 100;

// A start stream that holds a body place has this long, from its headers, to
// bring the whole body (at most kStartBodyLimit bytes): then it is reset
// (RST_STREAM CANCEL) and its place freed.
inline constexpr std::chrono::seconds kHttp2StartBodyTime{5};

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Start streams that may hold a body (up to kStartBodyLimit bytes each) at
// once: on one connection, 8 (512 KiB of body bytes); on all connections
// together, 256 (16 MiB), counting the bodies handed off until their
// routing is done. A client sends one start at a time; these leave room for
// several clients and keep any number of streams from holding more.
inline constexpr std::size_t kHttp2BodyStreams = 8;
inline constexpr std::size_t kHttp2BodyStreamsTotal = 256;

// Places for start bodies shared by connections.
using Http2BodyBudget = BodyBudget;

// The service's budget: kHttp2BodyStreamsTotal places, never freed.
Http2BodyBudget& http2_body_budget();

class Http2Connection {
 public:
  // Queues the server's SETTINGS and connection WINDOW_UPDATE. Requests are
  // handed off by the rule of engine.hpp (runs_inline). Start bodies take
  // their places from `budget`, which must outlive the connection and its
  // handed-off requests.
  explicit Http2Connection(const RouteTable& table, Http2BodyBudget& budget = http2_body_budget());
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Feeds received bytes (the client preface first) and appends the frames
  // the session then wants to send. After a connection error want_read() and
  // want_write() are false: send what was appended (the GOAWAY), then close.
  void receive(std::string_view data, std::string& out);

  // The peer ended its side of the connection: nothing more is read, and only
  // the replies of handed-off requests are still waited for.
  void receive_eof(std::string& out);

  // Appends the frames the session wants to send, about kOutputLimit at most
  // (want_write() stays true while more is ready); then, while `out` holds less
  // than kOutputLimit, goes on with the parked input.
  void produce(std::string& out);

  // The earliest time at which a start stream's body is overdue, if any
  // stream collects one.
  std::optional<std::chrono::steady_clock::time_point> deadline() const;

  // Resets the start streams whose body is overdue at `now`, freeing their
  // places, and appends the frames that makes.
  void expire(std::chrono::steady_clock::time_point now, std::string& out);

  // The requests handed off since the last call, each with its stream's id;
  // the connection's other streams go on meanwhile.
  PendingRequests take_requests();
  bool has_requests() const;

  // The reply of a handed-off request, and the frames it makes the engine
  // send. Dropped if its stream has closed.
  void complete(std::int32_t stream_id, Reply reply, std::string& out);

  // nghttp2's answers, until the input has ended or failed. Then nothing more
  // is read, and frames that nghttp2 still holds back (by flow control) are
  // not worth waiting for: the window update that would free them cannot come.
  // While input is parked (the output reached kOutputLimit), nothing more
  // is read and produce() is wanted, which takes that input up again.
  bool want_read() const;
  bool want_write() const;

  // Requests handed off whose reply has not come back; none once nghttp2
  // neither reads nor writes (after a terminating GOAWAY), when such a reply
  // would only be dropped.
  std::size_t requests_in_flight() const;

  // Busy while handed-off requests are in flight; Head while the preface or a
  // header block is unfinished; Sending while replies are owed that the
  // peer's windows hold inside nghttp2 (or input waits behind unsent output);
  // Body while a stream has not ended its request; Idle with no stream open.
  Activity activity() const;
  std::uint64_t progress() const;
  // The body bytes of submitted replies that nghttp2 has not taken yet.
  std::size_t output_held() const;

  // A connection ends with the peer's frames possibly still under way (a
  // GOAWAY does not stop them): it drains them before it closes.
  bool closes_cleanly() const { return false; }

  // The peer's frames are read while replies wait to be written (up to
  // kOutputLimit of them): its window updates are what lets a reply held
  // by flow control go on.
  static constexpr bool reads_while_writing = true;

  // The body bytes that this connection's streams hold while they collect them:
  // at most kHttp2BodyStreams × kStartBodyLimit. For tests.
  std::size_t collected_body_bytes_for_testing() const;

 private:
  // A connection error: nothing more is read; what nghttp2 still sends (its
  // GOAWAY) is appended.
  void fail(std::string& out);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

static_assert(ConnectionEngine<Http2Connection>);

}  // namespace orvane::hub
