// The accept loop. Each time the listener is readable it accepts until no
// connection is waiting, then waits again. Where the runtime's I/O driver can
// wait for that (natively), the loop runs on the workers that serve the
// connections, and a connection is started on its own strand by the worker that
// accepted it, with no hand-over to another thread; where it cannot (Windows'
// completion ports report no readiness of a listening socket), the calling
// thread waits and accepts.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>

#include "service/hub/http/session.hpp"
#include "service/hub/os/os.hpp"

namespace orvane::hub {

class RouteTable;
class Runtime;

// Connections open at once, at most: 4 times h2o's default (1,024), enough for
// the load runs' 1,000 connections and more than any honest local client set
// needs. Each idle connection holds about 1 KiB.
inline constexpr std::size_t kConnectionCap = 4096;
// Descriptors left to everything else than connections (the listener and its
// reserve, the reactor, files being hashed, children's pipes).
inline constexpr std::size_t kDescriptorReserve = 64;

// The cap for a process allowed `descriptors` open descriptors (0: no limit).
constexpr std::size_t connection_cap(std::size_t descriptors) {
  if (descriptors == 0) return kConnectionCap;
  if (descriptors <= 2 * kDescriptorReserve) return descriptors / 2;
  return descriptors - kDescriptorReserve < kConnectionCap ? descriptors - kDescriptorReserve : kConnectionCap;
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `acceptor` holds `native`, the listening socket the OS layer opened;
  // `table` and `runtime` must outlive the listener and its connections.
  // `cap` is the connection cap; 0 takes connection_cap() of the descriptor
  // limit, which it raises first.
  Listener(boost::asio::ip::tcp::acceptor acceptor, os::NativeSocket native, const RouteTable& table,
           Runtime& runtime, std::size_t cap = 0);

  // Runs the loop on the workers; `ended` is set once it stops accepting.
  void start(std::promise<void> ended);

  // Runs the loop on the calling thread until it stops accepting.
  void run();

 private:
  // Wait: connections evicted to make room still hold their descriptors; the
  // waiting ones stay in the backlog a moment, until those are closed.
  enum class Outcome { Drained, Wait, Pause, Stop };

  void wait();
  Outcome accept_waiting();
  // Starts serving an accepted connection. False when its local address cannot
  // be read, the one failure that makes the server stop accepting.
  bool serve(os::NativeSocket native);
  // Accepts and closes the connection waiting, with the reserve descriptor's
  // place. False when even that fails.
  bool shed_waiting();
  // Ticks the registry once a second, for as long as the runtime runs.
  void start_ticks();
  void stop();

  boost::asio::ip::tcp::acceptor acceptor_;
  os::NativeSocket native_;
  const RouteTable& table_;
  Runtime& runtime_;
  boost::asio::steady_timer pause_;
  std::promise<void> ended_;
  boost::asio::ip::tcp::socket reserve_;  // a descriptor kept for shedding
  std::shared_ptr<ConnectionRegistry> registry_;  // shared with the sessions
};

}  // namespace orvane::hub
