// The listener and the per-connection sessions. Each connection runs on its own
// strand: a session reads, feeds its protocol engine (HTTP/1 or HTTP/2, chosen by
// the first bytes) and writes what the engine produced. The engines do the
// protocol work; this file does only the I/O. Routing that may block (the POST
// routes) runs on the runtime's blocking pool, and its reply comes back to the
// connection's strand, so the I/O workers never wait for a handler.
#include "service/hub/http/control_server.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "service/hub/http/blocking_pool.hpp"
#include "service/hub/http/http1_connection.hpp"
#include "service/hub/http/http2_connection.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/routes/router.hpp"
#include "service/hub/http/runtime.hpp"

namespace orvane::hub {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

std::string bind_failure_message(const ControlEndpoint& endpoint, const std::string& cause) {
  std::string address = std::to_string(endpoint.address >> 24) + "." + std::to_string((endpoint.address >> 16) & 255) +
                        "." + std::to_string((endpoint.address >> 8) & 255) + "." +
                        std::to_string(endpoint.address & 255);
  return "error binding to " + address + ":" + std::to_string(endpoint.port) +
         ": error creating server listener: " + cause;
}

namespace {

// Sockets and timers bound to a connection's strand by type: a type-erased
// executor would copy the strand to the heap on every operation.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Strand>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Strand>;

// Received bytes are read into one buffer per worker thread and handed to the
// engine at once, so an idle connection holds no read buffer of its own.
constexpr std::size_t kReadChunk = 65536;

std::array<char, kReadChunk>& thread_read_buffer() {
  thread_local std::array<char, kReadChunk> buffer;
  return buffer;
}

class Session : public std::enable_shared_from_this<Session>, public Http1Offload, public Http2Offload {
 public:
  Session(Socket socket, const RouteTable& table, BlockingPool& blocking)
      : socket_(std::move(socket)), table_(table), blocking_(blocking) {}

  void start() {
    error_code ec;
    socket_.non_blocking(true, ec);
    wait_readable();
  }

 private:
  enum class Protocol { Detecting, Http1, Http2 };

  void wait_readable() {
    socket_.async_wait(Socket::wait_read,
                       [self = shared_from_this()](const error_code& ec) { self->on_readable(ec); });
  }

  // Read what is there, without blocking, and hand it to the engine.
  void on_readable(const error_code& wait_error) {
    if (wait_error) return close();
    auto& buffer = thread_read_buffer();
    for (;;) {
      error_code ec;
      std::size_t n = socket_.read_some(net::buffer(buffer), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) break;
      if (ec == net::error::interrupted) continue;
      if (ec) {
        peer_ended_ = true;
        on_eof(ec == net::error::eof);
        return;
      }
      on_bytes(std::string_view(buffer.data(), n));
      if (closed_ || stop_reading_) return;
      // HTTP/1 reads on after the write, or after the reply of a handed-off
      // request: later requests wait unparsed meanwhile, and stay in the socket.
      if (protocol_ == Protocol::Http1 && (writing_ || http1_->suspended())) return;
      if (n < buffer.size()) break;
    }
    wait_readable();
  }

  void on_bytes(std::string_view data) {
    if (protocol_ == Protocol::Detecting) {
      // Served as HTTP/2 when the first bytes are the connection preface, as
      // HTTP/1 as soon as they differ from it. Bytes are kept aside only while
      // a read ends inside the preface.
      std::size_t have = detected_.size();
      std::size_t take = std::min(data.size(), kHttp2Preface.size() - have);
      if (kHttp2Preface.substr(have, take) != data.substr(0, take)) {
        protocol_ = Protocol::Http1;
        http1_.emplace(table_, this);
      } else if (have + take == kHttp2Preface.size()) {
        protocol_ = Protocol::Http2;
        http2_.emplace(table_, this);
      } else {
        detected_.append(data);
        return;
      }
      if (!detected_.empty()) {
        std::string earlier = std::move(detected_);
        detected_ = std::string();
        feed(earlier);
        if (closed_ || stop_reading_) return;
      }
    }
    feed(data);
  }

  void feed(std::string_view data) {
    if (protocol_ == Protocol::Http1) {
      http1_->receive(data, pending_);
      if (http1_->closing()) stop_reading_ = true;
    } else {
      if (!http2_->receive(data)) stop_reading_ = true;
      http2_->produce(pending_);
    }
    flush();
  }

  void on_eof(bool orderly) {
    stop_reading_ = true;
    if (orderly && protocol_ == Protocol::Http1) http1_->receive_eof(pending_);
    if (protocol_ == Protocol::Http2 && http2_->outstanding() > 0 && orderly) {
      // Replies still to come for offloaded requests; send them, then close.
      return flush();
    }
    if (pending_.empty() && !writing_) return close();
    flush();
  }

  void flush() {
    if (writing_ || closed_) return;
    if (pending_.empty()) {
      if (done()) close();
      return;
    }
    writing_ = true;
    std::swap(writing_buffer_, pending_);
    net::async_write(socket_, net::buffer(writing_buffer_),
                     [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(const error_code& ec) {
    writing_ = false;
    writing_buffer_.clear();
    if (writing_buffer_.capacity() > kReadChunk) writing_buffer_ = std::string();
    if (ec) return close();
    if (protocol_ == Protocol::Http2) http2_->produce(pending_);
    if (!pending_.empty()) return flush();
    if (done()) return close();
    if (protocol_ == Protocol::Http1 && !stop_reading_ && !http1_->suspended()) wait_readable();
  }

  // True when nothing more will be sent on this connection.
  bool done() const {
    if (protocol_ == Protocol::Http1 && http1_->suspended()) return false;
    if (!stop_reading_) return protocol_ == Protocol::Http2 && http2_->finished();
    return protocol_ != Protocol::Http2 || http2_->outstanding() == 0 || http2_->finished();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    if (peer_ended_ || (protocol_ == Protocol::Http1 && http1_->closing_cleanly())) {
      socket_.close(ec);
      return;
    }
    // Closing with unread input makes the system reset the connection, which
    // can destroy the last reply before the peer has read it. So end our side,
    // then read and drop what the peer still sends until it closes, for a
    // short while at most.
    socket_.shutdown(Socket::shutdown_send, ec);
    linger_.emplace(socket_.get_executor());
    linger_->expires_after(std::chrono::seconds(2));
    linger_->async_wait([self = shared_from_this()](const error_code&) {
      error_code ignored;
      self->socket_.close(ignored);
    });
    drain();
  }

  void drain() {
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const error_code& wait_error) {
      auto& buffer = thread_read_buffer();
      error_code ec = wait_error;
      while (!ec) {
        self->socket_.read_some(net::buffer(buffer), ec);
      }
      if (ec == net::error::would_block || ec == net::error::try_again) return self->drain();
      self->linger_->cancel();
    });
  }

  // An HTTP/1 request whose routing may block is routed on the blocking pool;
  // the engine waits for it, and its result is handed back on the strand.
  void offload(std::unique_ptr<Http1Request> request) override {
    blocking_.post([self = shared_from_this(), request = std::move(request)]() mutable {
      std::optional<Reply> reply = request->route(self->table_);
      net::post(self->socket_.get_executor(), [self, reply = std::move(reply)]() mutable {
        if (self->closed_) return;
        self->http1_->complete(std::move(reply), self->pending_);
        if (self->http1_->closing()) self->stop_reading_ = true;
        self->flush();
        if (!self->writing_ && !self->closed_ && !self->stop_reading_ && !self->http1_->suspended())
          self->wait_readable();
      });
    });
  }

  // HTTP/2 streams whose handler may block are routed on the blocking pool;
  // the connection's other streams go on meanwhile, and the reply is handed
  // back on the strand.
  void offload(std::unique_ptr<Http2Request> request) override {
    blocking_.post([self = shared_from_this(), request = std::move(request)]() mutable {
      RequestHead head = request->head();
      RouteContext context(head);
      Reply reply = route_with_body(self->table_, context, std::move(request->body));
      net::post(self->socket_.get_executor(), [self, id = request->stream_id, reply = std::move(reply)]() mutable {
        if (self->closed_) return;
        self->http2_->complete(id, std::move(reply));
        self->http2_->produce(self->pending_);
        self->flush();
      });
    });
  }

  Socket socket_;
  const RouteTable& table_;
  BlockingPool& blocking_;
  Protocol protocol_ = Protocol::Detecting;
  std::string detected_;
  std::optional<Http1Connection> http1_;
  std::optional<Http2Connection> http2_;
  std::string pending_;         // produced, not yet being written
  std::string writing_buffer_;  // being written
  bool writing_ = false;
  bool stop_reading_ = false;
  bool closed_ = false;
  bool peer_ended_ = false;  // the peer closed or reset: nothing left to drain
  std::optional<Timer> linger_;
};

bool is_transient_accept_error(const error_code& ec) {
  return ec == net::error::connection_refused || ec == net::error::connection_reset ||
         ec == net::error::connection_aborted;
}

}  // namespace

void run_control_server(Runtime& runtime) { run_control_server(runtime, CONTROL_ENDPOINT); }

void run_control_server(Runtime& runtime, const ControlEndpoint& endpoint) {
  // The route table lives as long as the process: connections share it. A
  // function-local static is built once even when servers start on several
  // threads at once.
  static const RouteTable table(service_handlers());
  run_control_server(runtime, endpoint, table);
}

void run_control_server(Runtime& runtime, const ControlEndpoint& endpoint, const RouteTable& table) {
  net::io_context& context = runtime.context();

  auto native = os::open_listener(endpoint.address, endpoint.port, endpoint.backlog);
  if (!native) os::fatal(bind_failure_message(endpoint, os::describe(native.error())));
  tcp::acceptor acceptor(context);
  error_code ec;
  acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(*native), ec);
  if (!ec) acceptor.local_endpoint(ec);
  if (ec) {
    os::close_socket(*native);
    os::fatal(bind_failure_message(endpoint, os::describe(OsError{ec.value()})));
  }

  // The accept loop, on the calling thread.
  for (;;) {
    acceptor.wait(tcp::acceptor::wait_read, ec);
    Socket socket(net::make_strand(context));
    if (!ec) acceptor.accept(socket, ec);
    if (ec) {
      if (ec == net::error::would_block || ec == net::error::try_again || is_transient_accept_error(ec)) continue;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    os::make_non_inheritable(static_cast<os::NativeSocket>(socket.native_handle()));
    socket.set_option(tcp::no_delay(true), ec);
    tcp::endpoint local = socket.local_endpoint(ec);
    if (ec || !(local.address().is_v4() || local.address().is_v6())) {
      socket.close(ec);
      return;
    }
    std::make_shared<Session>(std::move(socket), table, runtime.blocking())->start();
  }
}

}  // namespace orvane::hub
