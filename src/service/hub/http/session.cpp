#include "service/hub/http/session.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/hub/blocking_pool.hpp"
#include "service/hub/http/engine.hpp"
#include "service/hub/http/http1_connection.hpp"
#include "service/hub/http/http2_connection.hpp"
#include "service/hub/http/protocol_detection.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::hub {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Timers bound to a connection's strand by type, as its socket is.
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Strand>;

// A session reads into a small buffer of its own, enough for a typical request
// head, so that an idle connection stays small while its read is pending. When
// that read comes back full, the rest is read at once, without waiting, into
// one large buffer per worker thread.
constexpr std::size_t kInlineRead = 256;
constexpr std::size_t kReadChunk = 65536;
// Send flags for the last bytes before a close: held back for the close to
// join them where the system can do that.
#if defined(MSG_MORE)
constexpr int kLastSegment = MSG_MORE;
#else
constexpr int kLastSegment = 0;
#endif
// Output held back while one read round goes on, at most.
constexpr std::size_t kBatchLimit = 65536;
// How long a connection closed with input still coming drains it, at most.
constexpr std::chrono::seconds kLingerLimit{2};

std::array<char, kReadChunk>& thread_read_buffer() {
  thread_local std::array<char, kReadChunk> buffer;
  return buffer;
}

// What the engines produce is written at once, from one buffer per worker
// thread, and only the part the socket does not take at once is kept by the
// session for an asynchronous write: most replies need no buffer of the
// session's own.
std::string& thread_write_buffer() {
  thread_local std::string buffer;
  return buffer;
}

// A connection whose first bytes have not chosen its engine yet: what reads
// that ended inside the HTTP/2 preface kept of it. It answers as an engine
// would: it wants input until the peer ends, and has nothing to send.
class Undecided {
 public:
  // Keeps `data`, which continues the start of the preface kept so far
  // (detect_protocol said so).
  void receive(std::string_view data, std::string&) {
    data.copy(kept_.data() + size_, data.size());
    size_ = static_cast<std::uint8_t>(size_ + data.size());
  }
  void receive_eof(std::string&) { ended_ = true; }
  void produce(std::string&) {}
  bool want_read() const { return !ended_; }
  bool want_write() const { return false; }
  std::size_t pending_offloads() const { return 0; }
  bool closes_cleanly() const { return false; }
  static constexpr bool reads_while_writing = true;  // it writes nothing

  std::string_view kept() const { return {kept_.data(), size_}; }

 private:
  std::array<char, kHttp2Preface.size() - 1> kept_;
  std::uint8_t size_ = 0;
  bool ended_ = false;
};

static_assert(ConnectionEngine<Undecided> && ConnectionEngine<Http1Connection> && ConnectionEngine<Http2Connection>);

// The connection's engine: Undecided until the first bytes choose one.
using Engine = std::variant<Undecided, Http1Connection, Http2Connection>;

class Session : public std::enable_shared_from_this<Session>, public Http1Offload, public Http2Offload {
 public:
  Session(ConnectionSocket socket, const RouteTable& table, BlockingPool& blocking, BlockingPool& starts)
      : socket_(std::move(socket)), table_(table), blocking_(blocking), starts_(starts) {}

  void start() { do_read(); }

 private:
  // --- reading

  // A read that completes at once when bytes are waiting: the socket is
  // registered for readiness once, and a pending read re-arms nothing. With
  // `try_first` it looks at the socket once before it waits (see on_read).
  void do_read(bool try_first = false) {
    reading_ = true;
    socket_.async_read_available(net::buffer(inline_read_), try_first,
                                 [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                   self->on_read(ec, n);
                                 });
  }

  // One read round. What the engine produces for everything the round reads
  // goes out in one write once the socket is drained (sooner only when it grows
  // large): an HTTP/2 client's batch of requests gets its replies in one
  // segment. Then the next read, or none while the engine wants no input: an
  // HTTP/1 client that sends more while its replies wait to be written, or
  // while a handed-off request waits for its reply, is not read from until
  // then, so its later requests wait unparsed, in the socket.
  //
  // A round that wrote nothing ended inside a message (or read only frames
  // that need no answer), and its client may have reset the connection right
  // behind those bytes: the reset then raises no readiness event of its own,
  // so the next read tries the socket once before it waits, and finds it. A
  // round that completes a request writes its reply, whose send fails on a
  // reset, so the keep-alive path reads no more than before.
  void on_read(const error_code& ec, std::size_t n) {
    if (closed_) return;  // closing drains what is still read
    wrote_ = false;
    error_code read_error = ec;
    if (!ec) read_error = receive_waiting(n);
    if (read_error) {
      reading_ = false;
      return read_error == net::error::eof ? on_peer_end() : fail(read_error);
    }
    do_write();
    if (closed_) return;
    if (can_read()) return do_read(!wrote_);
    reading_ = false;  // resumed by on_sent
  }

  // Feeds the `n` bytes just read and, while reads fill their buffer, reads
  // and feeds the rest that is waiting, without waiting, until a short read
  // shows the socket drained or the engine wants no more. Returns the error
  // that ended such a read, if any.
  error_code receive_waiting(std::size_t n) {
    receive(std::string_view(inline_read_.data(), n));
    auto& buffer = thread_read_buffer();
    std::size_t last = n;
    while ((last == inline_read_.size() || last == buffer.size()) && !closed_ && can_read()) {
      error_code ec;
      last = socket_.read_some(net::buffer(buffer), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) break;
      if (ec == net::error::interrupted) {
        last = buffer.size();
        continue;
      }
      if (ec) return ec;
      receive(std::string_view(buffer.data(), last));
    }
    return {};
  }

  // Reading goes on while the engine wants input and, for an engine that
  // takes none while its output waits to be written, once that is written.
  bool can_read() const {
    return std::visit([this](const auto& engine) { return engine.want_read() && (engine.reads_while_writing || !writing_); },
                      engine_);
  }

  // Feeds what was read to the engine, which the first bytes choose.
  void receive(std::string_view data) {
    if (std::holds_alternative<Undecided>(engine_)) choose_engine(data);
    std::visit([&](auto& engine) { engine.receive(data, output()); }, engine_);
    if (output().size() >= kBatchLimit) do_write();
  }

  // Served as HTTP/2 when the first bytes are the connection preface, as
  // HTTP/1 as soon as they differ from it. Bytes are kept aside only while a
  // read ends inside the preface; the chosen engine gets them first.
  void choose_engine(std::string_view data) {
    std::array<char, kHttp2Preface.size()> first;  // the kept bytes, then the start of `data`
    std::string_view seen = data;
    std::size_t kept = std::get<Undecided>(engine_).kept().copy(first.data(), first.size());
    if (kept > 0) seen = std::string_view(first.data(), kept + data.copy(first.data() + kept, first.size() - kept));
    switch (detect_protocol(seen)) {
      case DetectedProtocol::Undecided: return;  // Undecided keeps `data`
      case DetectedProtocol::Http1: engine_.emplace<Http1Connection>(table_, this); break;
      case DetectedProtocol::Http2: engine_.emplace<Http2Connection>(table_, this); break;
    }
    if (kept > 0) {
      std::string_view earlier(first.data(), kept);
      std::visit([&](auto& engine) { engine.receive(earlier, output()); }, engine_);
    }
  }

  // The peer ended its side in order: what is still owed goes out, then the
  // connection closes (replies to offloaded requests are still waited for).
  void on_peer_end() {
    peer_ended_ = true;
    std::visit([this](auto& engine) { engine.receive_eof(output()); }, engine_);
    do_write();
  }

  // --- writing

  // Where the engine appends what is to be sent: behind the bytes already
  // waiting for a write, else the worker's buffer, which do_write() empties
  // again before the handler returns.
  std::string& output() { return writing_ || !pending_.empty() ? pending_ : thread_write_buffer(); }

  // Sends what the engine produced: at once as far as the socket takes it, the
  // rest by an asynchronous write from the session's own buffer.
  void do_write() {
    if (writing_ || closed_) return;
    std::string& out = pending_.empty() ? thread_write_buffer() : pending_;
    if (out.empty()) return on_sent();
    wrote_ = true;
    // Sent as the last data before a clean close, the system can put the close
    // (FIN) into the reply's own segment, sparing the client a packet.
    bool last = std::visit([](const auto& engine) { return engine.closes_cleanly(); }, engine_);
    error_code ec;
    std::size_t sent = socket_.send(net::buffer(out), last ? kLastSegment : 0, ec);
    if (ec == net::error::would_block || ec == net::error::try_again || ec == net::error::interrupted) {
      sent = 0;
    } else if (ec) {
      out.clear();
      return fail(ec);
    }
    if (sent == out.size()) {
      out.clear();
      release(out);
      return on_sent();
    }
    writing_ = true;
    writing_buffer_.assign(out, sent);
    out.clear();
    release(out);
    net::async_write(socket_, net::buffer(writing_buffer_),
                     [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(const error_code& ec) {
    writing_ = false;
    writing_buffer_ = std::string();
    if (ec) return fail(ec);
    do_write();
  }

  // Everything produced so far is out: send what the engine has to send now,
  // close once it is finished, or read again when it wants input again.
  void on_sent() {
    std::visit([](auto& engine) { engine.produce(thread_write_buffer()); }, engine_);
    if (!thread_write_buffer().empty()) return do_write();
    if (std::visit([](const auto& engine) { return finished(engine); }, engine_)) return do_close();
    if (!reading_ && can_read()) do_read();
  }

  // A session's buffer gives back what a large reply made it grow to.
  static void release(std::string& buffer) {
    if (buffer.capacity() > kReadChunk) buffer = std::string();
  }

  // --- closing

  // Ends the connection. After the peer's end, or when the engine closes
  // cleanly, the socket is closed at once. Otherwise closing with unread input
  // makes the system reset the connection, which can destroy the last reply
  // before the peer has read it: so our side ends first, then what the peer
  // still sends is read and dropped until it closes, for a short while at most.
  void do_close() {
    if (closed_) return;
    closed_ = true;
    // Output not yet sent is this connection's: the worker's buffer must start
    // empty for the next one.
    if (!writing_ && pending_.empty()) thread_write_buffer().clear();
    error_code ec;
    if (peer_ended_ || std::visit([](const auto& engine) { return engine.closes_cleanly(); }, engine_)) {
      socket_.close(ec);
      return;
    }
    socket_.shutdown(Socket::shutdown_send, ec);
    linger_ = std::make_unique<Timer>(socket_.get_executor());
    linger_->expires_after(kLingerLimit);
    linger_->async_wait([self = shared_from_this()](const error_code&) {
      error_code ignored;
      self->socket_.close(ignored);
    });
    do_drain();
  }

  void do_drain() {
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const error_code& ec) { self->on_drain(ec); });
  }

  void on_drain(const error_code& wait_error) {
    auto& buffer = thread_read_buffer();
    error_code ec = wait_error;
    while (!ec) {
      socket_.read_some(net::buffer(buffer), ec);
    }
    if (ec == net::error::would_block || ec == net::error::try_again) return do_drain();
    linger_->cancel();
  }

  // An I/O error ends the connection at once: the peer reset it or is gone, so
  // nothing more reaches it and nothing is left to drain. A completion aborted
  // by the session's own close finds it closed. Errors are reported nowhere:
  // every client is local and untrusted, and a log that it could fill would be
  // one more thing that it could exhaust.
  void fail(const error_code& ec) {
    if (ec != net::error::operation_aborted) peer_ended_ = true;
    do_close();
  }

  // --- offloads

  // An HTTP/1 request for a route that blocks runs on a blocking pool (on the
  // starts' pool once its body is in: only the start route reads one); the
  // engine waits for it, and its reply is handed back on the strand.
  void offload(std::unique_ptr<Http1Request> request) override {
    BlockingPool& pool = request->with_body ? starts_ : blocking_;
    pool.post([self = shared_from_this(), request = std::move(request)]() mutable {
      Reply reply = request->route(self->table_);
      net::post(self->socket_.get_executor(), [self, reply = std::move(reply)]() mutable {
        if (self->closed_) return;
        std::get<Http1Connection>(self->engine_).complete(std::move(reply), self->output());
        self->do_write();
      });
    });
  }

  // HTTP/2 streams for a route that blocks run on a blocking pool (a start on
  // the starts' pool); the connection's other streams go on meanwhile, and the
  // reply is handed back on the strand.
  void offload(std::unique_ptr<Http2Request> request) override {
    BlockingPool& pool = request->reads_body ? starts_ : blocking_;
    pool.post([self = shared_from_this(), request = std::move(request)]() mutable {
      Reply reply = request->route(self->table_);
      net::post(self->socket_.get_executor(), [self, id = request->stream_id, reply = std::move(reply)]() mutable {
        if (self->closed_) return;
        auto& engine = std::get<Http2Connection>(self->engine_);
        engine.complete(id, std::move(reply));
        engine.produce(self->output());
        self->do_write();
      });
    });
  }

  ConnectionSocket socket_;
  const RouteTable& table_;
  BlockingPool& blocking_;
  BlockingPool& starts_;
  Engine engine_;
  std::string pending_;         // produced while a write was under way
  std::string writing_buffer_;  // being written
  bool reading_ = false;        // a read is pending, or its round is under way
  bool writing_ = false;        // an asynchronous write is under way
  bool wrote_ = false;          // the read round under way has written something
  bool closed_ = false;
  bool peer_ended_ = false;  // the peer ended or reset the connection: nothing left to drain
  std::unique_ptr<Timer> linger_;
  std::array<char, kInlineRead> inline_read_;
};

}  // namespace

void start_session(ConnectionSocket&& socket, const RouteTable& table, BlockingPool& blocking, BlockingPool& starts) {
  std::make_shared<Session>(std::move(socket), table, blocking, starts)->start();
}

}  // namespace orvane::hub
