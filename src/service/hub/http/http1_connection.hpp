// One HTTP/1.x connection as a protocol engine: request bytes in, reply bytes
// out, no I/O of its own. Requests are routed as soon as their head is complete;
// the start route's body is collected first (after an interim 100 Continue when
// the client asked for it), up to kStartBodyLimit bytes: a body declared or
// found longer gets the 400 of a body read failure at once, nothing more of it
// is parsed, and the connection closes. Pipelined requests are answered in
// order, their replies appended to one output buffer so that they go out in
// one write.
//
// With an offload, a route that may block (Route::blocks) runs there instead of
// inside receive(): handed off at its head, or once its body is in when it
// reads one. The engine then suspends, keeps later input unparsed, and resumes
// when complete() brings the reply, so replies still leave in request order.
//
// It answers a session's questions as every engine does (engine.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "service/hub/http/engine.hpp"
#include "service/hub/routes/reply.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::hub {

class RouteTable;

// A request whose route the engine handed off, owning its texts: handed off
// at its head when the route reads no body, or with the whole body.
struct Http1Request {
  OwnedRequestHead head;
  RouteMatch match;        // the route that took the head
  bool with_body = false;  // the route reads the body: `body` holds all of it
  std::string body;

  // Runs the route as the engine would have. May block in a handler; touches
  // nothing of the connection.
  Reply route(const RouteTable& table);
};

// Where requests whose route may block are handed: off the connection's
// thread, so the I/O workers keep serving other connections.
class Http1Offload {
 public:
  virtual ~Http1Offload() = default;
  // Takes the request; its reply comes back through Http1Connection::complete,
  // never from inside this call.
  virtual void offload(std::unique_ptr<Http1Request> request) = 0;
};

// Request-head limits of the HTTP/1 layer. They are part of the interface
// clients see (a head over them gets 431, a target over them 414, and the
// connection closes), so they are fixed figures rather than tuning: 408 KiB of
// read buffer bound a request head, a target may have up to 2 bytes less than
// 64 KiB, and a head up to 100 fields.
inline constexpr std::size_t kHttp1HeadLimit = 408 * 1024;
inline constexpr std::size_t kHttp1TargetLimit = 64 * 1024 - 2;
inline constexpr std::size_t kHttp1FieldLimit = 100;

class Http1Connection {
 public:
  // Without an offload every request is routed inside receive().
  explicit Http1Connection(const RouteTable& table, Http1Offload* offload = nullptr);
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Processes received bytes and appends every reply they complete to `out`.
  // While suspended the bytes are only kept for later.
  void receive(std::string_view data, std::string& out);

  // The peer ended its side of the connection. While suspended, it is taken
  // once the handed-off request's reply is in.
  void receive_eof(std::string& out);

  // Every reply is appended to `out` as receive() or complete() finishes it:
  // nothing waits here to be produced.
  void produce(std::string&) {}

  // The reply of the request last handed off (see Http1Request::route).
  // Appends it, then goes on with the input kept while suspended; this can
  // complete more replies, or hand off the next request.
  void complete(Reply reply, std::string& out);

  // False while a handed-off request waits for its result (nothing after it is
  // answered before it), and for good once the connection is to be closed
  // after `out` has been written: after a reply to a faulty head, a body read
  // failure, a request that does not keep the connection alive, or the end of
  // the input. Input that comes while closing is ignored.
  bool want_read() const;
  bool want_write() const { return false; }
  // 1 from a hand-off until its complete(), else 0.
  std::size_t pending_offloads() const;

  // Closing after a whole request that asked for it, with no input left unread:
  // the connection can be closed at once, with no need to drain the peer.
  bool closes_cleanly() const;

  // Requests are read one at a time: while replies wait to be written, a
  // client's later requests wait in the socket, unparsed.
  static constexpr bool reads_while_writing = false;

 private:
  struct Impl;
  // Between requests nothing is in progress and no input is kept: the state
  // goes, so an idle connection holds none, and the next request's first byte
  // makes a new one that carries on exactly where the old one stood.
  void release_if_idle();

  const RouteTable& table_;
  Http1Offload* offload_;
  std::unique_ptr<Impl> impl_;  // while a request is in progress or input is kept
  bool ended_ = false;          // the input ended while no state was held
};

static_assert(ConnectionEngine<Http1Connection>);

}  // namespace orvane::hub
