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

#include "service/hub/os/os.hpp"

namespace orvane::hub {

class RouteTable;
class Runtime;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `acceptor` holds `native`, the listening socket the OS layer opened;
  // `table` and `runtime` must outlive the listener and its connections.
  Listener(boost::asio::ip::tcp::acceptor acceptor, os::NativeSocket native, const RouteTable& table,
           Runtime& runtime);

  // Runs the loop on the workers; `ended` is set once it stops accepting.
  void start(std::promise<void> ended);

  // Runs the loop on the calling thread until it stops accepting.
  void run();

 private:
  enum class Outcome { Drained, Pause, Stop };

  void wait();
  Outcome accept_waiting();
  // Starts serving an accepted connection. False when its local address cannot
  // be read, the one failure that makes the server stop accepting.
  bool serve(os::NativeSocket native);
  void stop();

  boost::asio::ip::tcp::acceptor acceptor_;
  os::NativeSocket native_;
  const RouteTable& table_;
  Runtime& runtime_;
  boost::asio::steady_timer pause_;
  std::promise<void> ended_;
};

}  // namespace orvane::hub
