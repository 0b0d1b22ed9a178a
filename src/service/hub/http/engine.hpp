// What a connection's session asks of its protocol engine. Both engines
// (Http1Connection, Http2Connection) answer the same questions, the way an
// nghttp2 session drives every I/O loop with two (want_read, want_write): the
// session feeds what it reads, sends what the engine produces, and closes the
// connection once the engine wants neither and no offloaded request's reply is
// still to come.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::hub {

// Output a connection may hold unsent before it takes no more input: a peer
// that sends and never reads stops being served there, and fills its own
// windows and socket instead of the service's memory. Engines append large
// bodies piecewise (holding them by reference meanwhile), so what one
// connection holds stays near this figure whatever it asks for.
inline constexpr std::size_t kOutputLimit = 256 * 1024;

template <class E>
concept ConnectionEngine = requires(E& engine, const E& state, std::string_view data, std::string& out) {
  // Takes received bytes; appends what they make the engine send to `out`.
  engine.receive(data, out);
  // The peer ended its side of the connection in order.
  engine.receive_eof(out);
  // Appends what the engine has to send now, beyond what receive appended.
  engine.produce(out);
  // Whether more input is wanted now.
  { state.want_read() } -> std::same_as<bool>;
  // Whether the engine has more to send that is worth waiting for.
  { state.want_write() } -> std::same_as<bool>;
  // Requests handed to the offload whose result has not come back, and which
  // the connection waits for.
  { state.pending_offloads() } -> std::same_as<std::size_t>;
  // Everything is answered and all input consumed: the connection can end
  // with the last output, without reading what the peer might still send.
  { state.closes_cleanly() } -> std::same_as<bool>;
  // Whether input is read while earlier output waits to be written.
  { E::reads_while_writing } -> std::convertible_to<bool>;
};

// True once a connection has nothing left to do: its engine neither wants to
// read nor to write, and no offloaded request's reply is still to come.
template <ConnectionEngine E>
bool finished(const E& engine) {
  return !engine.want_read() && !engine.want_write() && engine.pending_offloads() == 0;
}

}  // namespace orvane::hub
