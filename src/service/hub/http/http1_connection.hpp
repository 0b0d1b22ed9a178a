// One HTTP/1.x connection as a protocol engine: request bytes in, reply bytes
// out, no I/O of its own. Requests are routed as soon as their head is complete;
// the start route's body is collected first (after an interim 100 Continue when
// the client asked for it), up to kStartBodyLimit bytes: a body declared or
// found longer gets the 400 of a body read failure at once, nothing more of it
// is parsed, and the connection closes. Pipelined requests are answered in
// order, their replies appended to one output buffer so that they go out in
// one write.
//
// Requests are handed off by the rule of engine.hpp (runs_inline): a request
// for a lane other than the inline one is handed off (take_requests) at its
// head, or once its body is in when it reads one. The engine then suspends,
// keeps later input unparsed, and resumes when complete() brings the reply, so
// replies still leave in request order.
//
// Output is bounded as every engine's (kOutputLimit): once `out` holds that
// much, later pipelined requests wait unparsed, and a body that would take
// `out` past it is held (by reference, for a shared one) and appended piece by
// piece through produce() as the session sends it.
//
// It answers a session's questions as every engine does (engine.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "service/hub/http/engine.hpp"
#include "service/hub/routes/reply.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::hub {

class RouteTable;

// Request-head limits of the HTTP/1 layer. They are part of the interface
// clients see (a head over them gets 431, a target over them 414, and the
// connection closes), so they are fixed figures rather than tuning: 408 KiB of
// read buffer bound a request head, a target may have up to 2 bytes less than
// 64 KiB, and a head up to 100 fields.
inline constexpr std::size_t kHttp1HeadLimit = 408 * 1024;
inline constexpr std::size_t kHttp1TargetLimit = 64 * 1024 - 2;
inline constexpr std::size_t kHttp1FieldLimit = 100;

// Chunked-body framing limits. A chunk-size line (its size digits, extension
// and CRLF) may have up to 4 KiB, its extension up to 1 KiB, and the trailer
// section after the last chunk (its fields and the empty line) up to 8 KiB;
// trailer fields count towards kHttp1FieldLimit with the head's. A request
// that breaks one gets the 400 of a body read failure when its route reads the
// body, and the connection closes: the bytes kept for an unfinished line or
// trailer section stay under these figures however the client sends them.
inline constexpr std::size_t kHttp1ChunkLineLimit = 4096;
inline constexpr std::size_t kHttp1ChunkExtensionLimit = 1024;
inline constexpr std::size_t kHttp1TrailerLimit = 8192;

class Http1Connection {
 public:
  explicit Http1Connection(const RouteTable& table);
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Processes received bytes and appends every reply they complete to `out`.
  // While suspended the bytes are only kept for later.
  void receive(std::string_view data, std::string& out);

  // The peer ended its side of the connection. While suspended, it is taken
  // once the handed-off request's reply is in.
  void receive_eof(std::string& out);

  // Appends the next piece of a body held by the output bound, then goes
  // on with the input kept meanwhile, until `out` reaches the bound again.
  void produce(std::string& out);

  // The request handed off, at most one: the engine waits for its reply.
  PendingRequests take_requests() { return std::exchange(handed_, {}); }
  bool has_requests() const { return !handed_.empty(); }

  // The reply of the request last handed off (the id is that of every HTTP/1
  // request, 0). Appends it, then goes on with the input kept while
  // suspended; this can complete more replies, or hand off the next request.
  void complete(std::int32_t id, Reply reply, std::string& out);

  // False while a handed-off request waits for its result (nothing after it is
  // answered before it), and for good once the connection is to be closed
  // after `out` has been written: after a reply to a faulty head, a body read
  // failure, a request that does not keep the connection alive, or the end of
  // the input. Input that comes while closing is ignored.
  bool want_read() const;
  // True while a reply waiting at the output bound has bytes to come.
  bool want_write() const { return more_output_; }
  // 1 from a hand-off until its complete(), else 0.
  std::size_t requests_in_flight() const;

  // Closing after a whole request that asked for it, with no input left unread:
  // the connection can be closed at once, with no need to drain the peer.
  bool closes_cleanly() const;

  // Busy while a handed-off request is in flight, Sending while a reply body
  // held by reference (or input parked behind unsent output) waits for the
  // peer to read, Body while a body arrives, Head while a head does.
  Activity activity() const;
  std::uint64_t progress() const { return progress_; }
  // The unsent rest of a reply body held by reference.
  std::size_t output_held() const;

  // Requests are read one at a time: while replies wait to be written, a
  // client's later requests wait in the socket, unparsed.
  static constexpr bool reads_while_writing = false;

  // Received bytes kept unparsed: a head or chunked framing still unfinished,
  // or input waiting behind a reply.
  std::size_t buffered_input_for_testing() const;

 private:
  struct Impl;
  // Between requests nothing is in progress and no input is kept: the state
  // goes, so an idle connection holds none, and the next request's first byte
  // makes a new one that carries on exactly where the old one stood.
  void release_if_idle();

  const RouteTable& table_;
  PendingRequests handed_;
  bool more_output_ = false;  // output waits at the bound: produce() has more to give
  std::unique_ptr<Impl> impl_;  // while a request is in progress or input is kept
  bool ended_ = false;          // the input ended while no state was kept
  std::uint64_t progress_ = 0;
};

static_assert(ConnectionEngine<Http1Connection>);

}  // namespace orvane::hub
