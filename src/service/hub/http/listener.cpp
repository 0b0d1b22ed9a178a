#include "service/hub/http/listener.hpp"

#include <chrono>
#include <thread>

#include "service/hub/http/asio_detail.hpp"
#include "service/hub/http/runtime.hpp"
#include "service/hub/http/session.hpp"

namespace orvane::hub {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

bool is_transient_accept_error(const error_code& ec) {
  return ec == net::error::connection_refused || ec == net::error::connection_reset ||
         ec == net::error::connection_aborted;
}

// The process (EMFILE, WSAEMFILE) or the system (ENFILE) has no descriptor left.
bool is_descriptor_exhaustion(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// How long accepting waits for evicted connections to close.
constexpr auto kEvictionWait = std::chrono::milliseconds(1);

}  // namespace

Listener::Listener(tcp::acceptor acceptor, os::NativeSocket native, const RouteTable& table, Runtime& runtime,
                   std::size_t cap)
    : acceptor_(std::move(acceptor)),
      native_(native),
      table_(table),
      runtime_(runtime),
      pause_(runtime.context()),
      reserve_(runtime.context()),
      registry_(std::make_shared<ConnectionRegistry>(cap != 0 ? cap : connection_cap(os::raise_descriptor_limit()))) {
  error_code ec;
  reserve_.open(tcp::v4(), ec);  // without it, exhaustion pauses as any other failure
}

void Listener::start(std::promise<void> ended) {
  ended_ = std::move(ended);
  start_ticks();
  wait();
}

void Listener::start_ticks() {
  struct Ticker {
    net::steady_timer timer;
    std::shared_ptr<ConnectionRegistry> registry;
    static void next(const std::shared_ptr<Ticker>& self) {
      self->timer.expires_after(std::chrono::seconds(1));
      self->timer.async_wait([self](const error_code& ec) {
        if (ec) return;
        self->registry->tick(std::chrono::steady_clock::now());
        next(self);
      });
    }
  };
  Ticker::next(std::make_shared<Ticker>(Ticker{net::steady_timer(runtime_.context()), registry_}));
}

void Listener::run() {
  start_ticks();
  for (;;) {
    error_code ec;
    acceptor_.wait(tcp::acceptor::wait_read, ec);
    Outcome outcome = ec ? Outcome::Pause : accept_waiting();
    if (outcome == Outcome::Stop) return stop();
    if (outcome == Outcome::Wait) std::this_thread::sleep_for(kEvictionWait);
    if (outcome == Outcome::Pause) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void Listener::wait() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](const error_code& ec) {
    switch (ec ? Outcome::Pause : self->accept_waiting()) {
      case Outcome::Drained: return self->wait();
      case Outcome::Wait:
        self->pause_.expires_after(kEvictionWait);
        return self->pause_.async_wait([self](const error_code&) { self->wait(); });
      case Outcome::Pause:
        self->pause_.expires_after(std::chrono::seconds(1));
        return self->pause_.async_wait([self](const error_code&) { self->wait(); });
      case Outcome::Stop:
        self->stop();
        return self->ended_.set_value();
    }
  });
}

Listener::Outcome Listener::accept_waiting() {
  for (;;) {
    // Accepting now would take a descriptor that evicted connections have
    // not given back yet: under a flood of connections that the cap keeps
    // evicting, their closes (on the workers) can fall behind the accepts,
    // and the descriptors would run out and shed whoever came next, an honest
    // client as likely as not. The waiting connections stay in the backlog.
    if (!registry_->has_descriptor_room()) return Outcome::Wait;
    auto accepted = os::accept_connection(native_);
    if (!accepted) {
      error_code ec(accepted.error().code, boost::system::system_category());
      if (ec == net::error::would_block || ec == net::error::try_again) return Outcome::Drained;
      // A connection that went away before it was accepted: the next one.
      if (ec == net::error::interrupted || is_transient_accept_error(ec)) continue;
      if (is_descriptor_exhaustion(ec) && shed_waiting()) continue;
      // Anything else (memory exhausted): pause for a second.
      return Outcome::Pause;
    }
    if (!registry_->admit()) {
      // At the cap with every connection busy: this one is shed.
      os::close_socket(*accepted);
      continue;
    }
    if (!serve(*accepted)) return Outcome::Stop;
  }
}

bool Listener::shed_waiting() {
  if (!reserve_.is_open()) return false;
  error_code ec;
  reserve_.close(ec);
  auto accepted = os::accept_connection(native_);
  if (accepted) os::close_socket(*accepted);
  reserve_.open(tcp::v4(), ec);
  return accepted.has_value();
}

bool Listener::serve(os::NativeSocket native) {
  ConnectionSocket socket(net::make_strand(runtime_.context()));
  error_code ec;
  socket.adopt(native, ec);
  if (ec) {
    // Not registered with the runtime (out of resources): drop the connection.
    os::close_socket(native);
    return true;
  }
  // A failure to disable Nagle's algorithm only costs latency.
  socket.set_option(tcp::no_delay(true), ec);
  socket.local_endpoint(ec);
  if (ec) {
    socket.close(ec);
    return false;
  }
  start_session(std::move(socket), table_, runtime_.blocking(), runtime_.starts(), registry_);
  return true;
}

void Listener::stop() {
  error_code ec;
  acceptor_.close(ec);
}

}  // namespace orvane::hub
