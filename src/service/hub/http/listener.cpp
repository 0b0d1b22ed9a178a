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

// How long a connection the registry holds back waits before it asks again,
// and in all before it is shed: evicted connections that do not close in that
// time (their worker is behind) must not stop the listener. A second: the
// connection held is as likely an honest newcomer as the flood's next, and on
// a busy machine evicted connections can take a few hundred milliseconds to
// close; shed sooner, it would lose its request.
constexpr auto kEvictionWait = std::chrono::milliseconds(1);
constexpr auto kAdmissionWaitLimit = std::chrono::seconds(1);

}  // namespace

void start_registry_ticks(std::shared_ptr<ConnectionRegistry> registry, net::io_context& context) {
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
  Ticker::next(std::make_shared<Ticker>(Ticker{net::steady_timer(context), std::move(registry)}));
}

Listener::Listener(tcp::acceptor acceptor, os::NativeSocket native, const RouteTable& table, Runtime& runtime,
                   std::shared_ptr<ConnectionRegistry> registry, std::optional<unsigned> worker)
    : acceptor_(std::move(acceptor)),
      native_(native),
      table_(table),
      runtime_(runtime),
      registry_(std::move(registry)),
      worker_(worker),
      pause_(acceptor_.get_executor()),
      reserve_(acceptor_.get_executor()) {
  error_code ec;
  reserve_.open(tcp::v4(), ec);  // without it, exhaustion pauses as any other failure
}

void Listener::start() { wait(); }

void Listener::run() {
  for (;;) {
    error_code ec;
    if (!held_) acceptor_.wait(tcp::acceptor::wait_read, ec);
    Outcome outcome = ec ? Outcome::Pause : accept_waiting();
    if (outcome == Outcome::Wait) std::this_thread::sleep_for(kEvictionWait);
    if (outcome == Outcome::Pause) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void Listener::wait() {
  auto then = [self = shared_from_this()](const error_code& ec) {
    switch (ec ? Outcome::Pause : self->accept_waiting()) {
      case Outcome::Drained: return self->wait();
      case Outcome::Wait:
        self->pause_.expires_after(kEvictionWait);
        return self->pause_.async_wait([self](const error_code&) { self->wait(); });
      case Outcome::Pause:
        self->pause_.expires_after(std::chrono::seconds(1));
        return self->pause_.async_wait([self](const error_code&) { self->wait(); });
    }
  };
  // A connection held back is asked about again first, readable or not.
  if (held_) return then(error_code());
  acceptor_.async_wait(tcp::acceptor::wait_read, std::move(then));
}

Listener::Outcome Listener::accept_waiting() {
  for (;;) {
    os::NativeSocket accepted;
    std::shared_ptr<const os::ConnectionOwner> owner;
    if (held_) {
      accepted = *held_;
      owner = std::move(held_owner_);
      held_.reset();
    } else {
      auto result = os::accept_connection(native_);
      if (!result) {
        error_code ec(result.error().code, boost::system::system_category());
        if (ec == net::error::would_block || ec == net::error::try_again) return Outcome::Drained;
        // A connection that went away before it was accepted: the next one.
        if (ec == net::error::interrupted || is_transient_accept_error(ec)) continue;
        if (is_descriptor_exhaustion(ec) && shed_waiting()) continue;
        // Anything else (memory exhausted): pause for a second.
        return Outcome::Pause;
      }
      accepted = *result;
      owner = look_up_owner(accepted);
      held_since_ = std::chrono::steady_clock::now();
    }
    auto admission = registry_->admit(owner && owner->known ? std::string_view(owner->user) : std::string_view());
    if (admission == ConnectionRegistry::Admission::Wait &&
        std::chrono::steady_clock::now() - held_since_ >= kAdmissionWaitLimit)
      admission = ConnectionRegistry::Admission::Shed;
    switch (admission) {
      case ConnectionRegistry::Admission::Admit: serve(accepted, std::move(owner)); break;
      case ConnectionRegistry::Admission::Shed: os::close_socket(accepted); break;
      case ConnectionRegistry::Admission::Wait:
        // Accepting more now would take descriptors that evicted connections
        // have not given back yet: under a flood of connections that the cap
        // keeps evicting, their closes can fall behind the accepts, and the
        // descriptors would run out and shed whoever came next, an honest
        // client as likely as not. This one waits; the rest stay in the backlog.
        held_ = accepted;
        held_owner_ = std::move(owner);
        return Outcome::Wait;
    }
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

std::shared_ptr<const os::ConnectionOwner> Listener::look_up_owner(os::NativeSocket accepted) const {
  // Natively every connection is looked up (9 us of CPU, against 3 us for the
  // two name calls it starts with): owners share out places, starts and
  // output, and a connection counted as the unknown owner would share its
  // user's with every other such one. Where a lookup reads a table of every
  // connection (Windows), only once the cap is half full.
  if (!os::connection_owner_is_cheap() && registry_->size() < registry_->cap() / kUserShareDivisor) return nullptr;
  auto owner = os::connection_owner(accepted);
  if (!owner || !owner->known) return nullptr;
  return std::make_shared<const os::ConnectionOwner>(std::move(*owner));
}

void Listener::serve(os::NativeSocket native, std::shared_ptr<const os::ConnectionOwner> owner) {
  // The accepted socket comes with Nagle's algorithm off (os::accept_connection).
  unsigned worker = worker_ ? *worker_ : next_worker_++ % runtime_.worker_count();
  ConnectionSocket socket(connection_executor(runtime_.context(worker)));
  error_code ec;
  socket.adopt(native, ec);
  if (ec) {
    // Not registered with the runtime (out of resources): drop the connection.
    os::close_socket(native);
    return;
  }
  // Natively this is the worker's own thread. On Windows it is the accepting
  // thread, which only adds the session to the registry, at once (so that the
  // cap counts it before the next admission), and starts its first read: the
  // read's completion, and all that follows, runs on the workers.
  start_session(std::move(socket), table_, runtime_.blocking(), runtime_.starts(), registry_, std::move(owner));
}

}  // namespace orvane::hub
