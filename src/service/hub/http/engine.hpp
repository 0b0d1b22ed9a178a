// What a connection's session asks of its protocol engine. Both engines
// (Http1Connection, Http2Connection) answer the same questions, the way an
// nghttp2 session drives every I/O loop with two (want_read, want_write): the
// session feeds what it reads, sends what the engine produces, runs the
// requests the engine hands off on the pool their route's lane names, brings
// each reply back with complete(), and closes the connection once the engine
// wants neither to read nor to write and no handed-off request's reply is
// still to come.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/hub/os/os.hpp"
#include "service/hub/routes/reply.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::hub {

// Output a connection may hold unsent before it takes no more input: a peer
// that sends and never reads stops being served there, and fills its own
// windows and socket instead of the service's memory. Engines append large
// bodies piecewise (holding them by reference meanwhile), so what one
// connection holds stays near this figure whatever it asks for.
inline constexpr std::size_t kOutputLimit = 256 * 1024;

// Places for request bodies shared by connections (thread-safe). A request
// takes one before it collects a body and gives it back when the body is gone.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t places) : free_(places) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // One place, given back when the lease is reset or destroyed. Move-only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        reset();
        budget_ = std::exchange(other.budget_, nullptr);
      }
      return *this;
    }
    ~Lease() { reset(); }
    explicit operator bool() const { return budget_ != nullptr; }
    void reset() {
      if (budget_) std::exchange(budget_, nullptr)->free_.fetch_add(1, std::memory_order_relaxed);
    }

   private:
    friend class BodyBudget;
    explicit Lease(BodyBudget* budget) : budget_(budget) {}
    BodyBudget* budget_ = nullptr;
  };

  // A place, or an empty lease when every place is taken.
  Lease acquire() {
    std::size_t free = free_.load(std::memory_order_relaxed);
    while (free > 0 && !free_.compare_exchange_weak(free, free - 1, std::memory_order_relaxed)) {
    }
    return free > 0 ? Lease(this) : Lease();
  }

  std::size_t available() const { return free_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> free_;
};

// A request an engine hands off, owning everything its route needs: it runs
// on its lane's pool, touching nothing of the connection, and its reply comes
// back through the engine's complete() under the same id.
struct PendingRequest {
  std::int32_t id = 0;    // the stream (HTTP/2); HTTP/1 answers one at a time, and uses 0
  OwnedRequestHead head;  // HTTP/2: the target is :path, the hosts :authority and every host field
  RouteMatch match;       // the route that took the head
  std::string body;       // all of the body, when the route reads one
  BodyBudget::Lease body_lease;  // the place `body` holds, if it took one
  // Who sent it (the connection's owner), set by the session when it takes the
  // request; null when nobody has looked.
  std::shared_ptr<const os::ConnectionOwner> owner;

  Lane lane() const { return match.lane(); }

  // Runs the route that took the head, with the body when it reads one. May
  // block in a handler.
  Reply route(const RouteTable& table) {
    return run_route(table, match, head.view(), match.reads_body() ? RouteBody::received(std::move(body)) : RouteBody{});
  }
};

using PendingRequests = std::vector<std::unique_ptr<PendingRequest>>;

// The hand-off rule both engines follow. A request runs inside the engine only
// when its route's lane is Inline (it never blocks); every other is handed off
// (take_requests) once its head, and its body when the route reads one, are
// in, and its reply comes back through complete().
inline bool runs_inline(const RouteMatch& match) { return match.lane() == Lane::Inline; }

// A request whose body failed (cut short, malformed, over the limit) is
// answered at once: its route replies without reaching its handler, so it
// blocks nothing and is never handed off.
inline Reply reply_to_failed_body(const RouteTable& table, const RouteMatch& match, const RequestHead& head,
                                  std::string description) {
  return run_route(table, match, head, RouteBody::failed(std::move(description)));
}

// How far a connection is with its requests, for its time limits and for the
// choice of a connection to close when too many are open. Where several hold
// at once (HTTP/2 streams), the first that holds in this order is reported:
// Busy, Head, Sending, Body, Idle.
enum class Activity : std::uint8_t {
  Idle,     // no request in progress and nothing owed
  Head,     // a request head (or the HTTP/2 preface, or a header block) is arriving
  Body,     // a request body is arriving, or a request has not ended, with nothing in flight for it
  Busy,     // handed-off requests are in flight, or replies are being made
  Sending,  // replies are owed but the peer holds them back (not reading, or an HTTP/2 window at 0)
};

template <class E>
concept ConnectionEngine = requires(E& engine, const E& state, std::string_view data, std::string& out, Reply reply) {
  // Takes received bytes; appends what they make the engine send to `out`.
  // Returns nothing: whatever they did (a fault included) shows in the answers
  // below, which the session asks after every call into the engine.
  { engine.receive(data, out) } -> std::same_as<void>;
  // The peer ended its side of the connection in order.
  engine.receive_eof(out);
  // Appends what the engine has to send now, beyond what receive appended.
  engine.produce(out);
  // The requests handed off since the last call, whose routes run off the
  // connection's thread (every lane but Inline).
  { engine.take_requests() } -> std::same_as<PendingRequests>;
  // Whether take_requests() has any to give: the cheap question asked after
  // every call into the engine.
  { state.has_requests() } -> std::same_as<bool>;
  // The reply of the handed-off request `id`; appends what it makes the engine
  // send. A reply whose request is gone (its stream reset) is dropped.
  engine.complete(std::int32_t{}, std::move(reply), out);
  // Whether more input is wanted now.
  { state.want_read() } -> std::same_as<bool>;
  // Whether the engine has more to send that is worth waiting for.
  { state.want_write() } -> std::same_as<bool>;
  // Requests taken (take_requests) whose reply has not come back through
  // complete(), and which the connection waits for.
  { state.requests_in_flight() } -> std::same_as<std::size_t>;
  // Everything is answered and all input consumed: the connection can end
  // with the last output, without reading what the peer might still send.
  { state.closes_cleanly() } -> std::same_as<bool>;
  { state.activity() } -> std::same_as<Activity>;
  // A count that rises whenever the connection makes progress: a request's
  // reply fully produced, request body (DATA) bytes taken, reply body bytes
  // produced for the peer. Only its changes mean anything.
  { state.progress() } -> std::same_as<std::uint64_t>;
  // Output the engine holds but has not appended to `out` yet: reply bodies
  // held by reference, replies queued inside nghttp2. Cheap, no allocation.
  { state.output_held() } -> std::same_as<std::size_t>;
  // Whether input is read while earlier output waits to be written.
  { E::reads_while_writing } -> std::convertible_to<bool>;
};

// True once a connection has nothing left to do: its engine neither wants to
// read nor to write, and no request in flight has a reply still to come.
template <ConnectionEngine E>
bool finished(const E& engine) {
  return !engine.want_read() && !engine.want_write() && engine.requests_in_flight() == 0;
}

}  // namespace orvane::hub
