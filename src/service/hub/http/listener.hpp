// The accept loop. Each time its listener is readable it accepts until no
// connection is waiting, then waits again. Where the runtime's I/O driver can
// wait for that (natively), each worker runs a loop of its own on its own
// listener (the system spreads new connections over the group), and starts
// each connection on its own context, with no hand-over to another thread;
// where it cannot (Windows' completion ports report no readiness of a
// listening socket), the calling thread waits, accepts, and starts each
// connection for the workers (runtime.hpp: on Windows they share one context).
//
// Every loop admits through the one ConnectionRegistry of the server, so the
// cap, the order of eviction and the wait for evicted connections' descriptors
// hold across all workers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "service/hub/http/session.hpp"
#include "service/hub/os/os.hpp"

namespace orvane::hub {

class RouteTable;
class Runtime;

// Connections open at once, at most: 4 times h2o's default (1,024), enough for
// the load runs' 1,000 connections and more than any honest local client set
// needs. Each idle connection holds about 1 KiB.
inline constexpr std::size_t kConnectionCap = 4096;
// Descriptors left to everything else than connections (the listeners and
// their reserves, the reactors, files being hashed, children's pipes).
inline constexpr std::size_t kDescriptorReserve = 64;

// The cap for a process allowed `descriptors` open descriptors (0: no limit).
constexpr std::size_t connection_cap(std::size_t descriptors) {
  if (descriptors == 0) return kConnectionCap;
  if (descriptors <= 2 * kDescriptorReserve) return descriptors / 2;
  return descriptors - kDescriptorReserve < kConnectionCap ? descriptors - kDescriptorReserve : kConnectionCap;
}

// Has the registry check every connection's time limits once a second, from a
// timer on `context`, for as long as that context runs.
void start_registry_ticks(std::shared_ptr<ConnectionRegistry> registry, boost::asio::io_context& context);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `acceptor` holds `native`, a listening socket the OS layer opened, on the
  // context of `worker`, whose connections it serves; without a worker the
  // connections go to every worker's context in turn (on Windows the one).
  // `table` and `runtime` must outlive the listener and its connections;
  // `registry` admits them.
  Listener(boost::asio::ip::tcp::acceptor acceptor, os::NativeSocket native, const RouteTable& table,
           Runtime& runtime, std::shared_ptr<ConnectionRegistry> registry, std::optional<unsigned> worker);

  // Runs the loop on the acceptor's context, for as long as that runs.
  void start();

  // Runs the loop on the calling thread, for good.
  void run();

 private:
  // Wait: the registry holds a connection back while evicted ones still hold
  // their descriptors; it is admitted a moment later, and the connections
  // behind it stay in the backlog meanwhile.
  enum class Outcome { Drained, Wait, Pause };

  void wait();
  Outcome accept_waiting();
  // Who owns the client of `accepted` (null: the unknown owner).
  std::shared_ptr<const os::ConnectionOwner> look_up_owner(os::NativeSocket accepted) const;
  void serve(os::NativeSocket native, std::shared_ptr<const os::ConnectionOwner> owner);
  // Accepts and closes the connection waiting, with the reserve descriptor's
  // place. False when even that fails.
  bool shed_waiting();

  boost::asio::ip::tcp::acceptor acceptor_;
  os::NativeSocket native_;
  const RouteTable& table_;
  Runtime& runtime_;
  std::shared_ptr<ConnectionRegistry> registry_;  // shared with the sessions and the other listeners
  std::optional<unsigned> worker_;
  unsigned next_worker_ = 0;  // without a worker of its own: the one the next connection goes to
  boost::asio::steady_timer pause_;
  // A descriptor kept for shedding. One for each listener: each sheds on its
  // own thread, with no lock; a few descriptors of the reserve.
  boost::asio::ip::tcp::socket reserve_;
  std::optional<os::NativeSocket> held_;  // accepted, and held back by the registry
  std::shared_ptr<const os::ConnectionOwner> held_owner_;  // its owner
  std::chrono::steady_clock::time_point held_since_;      // when it was accepted
};

}  // namespace orvane::hub
