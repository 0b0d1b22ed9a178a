#include "service/hub/http/session.hpp"

#include <algorithm>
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

#include "service/hub/http/blocking_pool.hpp"
#include "service/hub/http/http1_connection.hpp"
#include "service/hub/http/http2_connection.hpp"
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

class Session : public std::enable_shared_from_this<Session>, public Http1Offload, public Http2Offload {
 public:
  Session(ConnectionSocket socket, const RouteTable& table, BlockingPool& blocking, BlockingPool& starts)
      : socket_(std::move(socket)), table_(table), blocking_(blocking), starts_(starts) {}

  void start() { read(); }

 private:
  enum class Protocol { Detecting, Http1, Http2 };

  // A read that completes at once when bytes are waiting: the socket is
  // registered for readiness once, and a pending read re-arms nothing.
  void read() {
    socket_.async_read_available(net::buffer(inline_read_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(const error_code& ec, std::size_t n) {
    if (ec) return on_read_error(ec);
    // What the engines produce for everything this round reads goes out in one
    // write once the socket is drained (sooner only when it grows large): an
    // HTTP/2 client's batch of requests gets its replies in one segment.
    batching_ = true;
    error_code read_error;
    bool go_on = take_waiting(n, read_error);
    batching_ = false;
    if (read_error) return on_read_error(read_error);
    flush();
    if (!go_on || closed_ || stop_reading_) return;
    // An HTTP/1 client that sends more while its replies wait to be written, or
    // while a handed-off request waits for its reply, is not read from until
    // then: later requests wait unparsed, and stay in the socket.
    if (http1_waits()) {
      read_suspended_ = true;
      return;
    }
    read();
  }

  // Feeds the `n` bytes just read and, when they filled the buffer, reads and
  // feeds the rest that is waiting, without waiting, until a short read shows
  // the socket drained. False when reading stops or waits for the engine.
  bool take_waiting(std::size_t n, error_code& read_error) {
    on_bytes(std::string_view(inline_read_.data(), n));
    auto& buffer = thread_read_buffer();
    std::size_t last = n;
    while (last == inline_read_.size() || last == buffer.size()) {
      if (closed_ || stop_reading_) return false;
      if (http1_waits()) {
        read_suspended_ = true;  // resumed once the write or the reply is done
        return false;
      }
      error_code ec;
      last = socket_.read_some(net::buffer(buffer), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) break;
      if (ec == net::error::interrupted) {
        last = buffer.size();
        continue;
      }
      if (ec) {
        read_error = ec;
        return false;
      }
      on_bytes(std::string_view(buffer.data(), last));
    }
    return true;
  }

  bool http1_waits() const {
    return protocol_ == Protocol::Http1 && (writing_ || (http1_ && http1_->suspended()));
  }

  void on_read_error(const error_code& ec) {
    if (closed_) return;
    if (ec == net::error::operation_aborted) return close();
    peer_ended_ = true;
    on_eof(ec == net::error::eof);
  }

  void on_bytes(std::string_view data) {
    if (protocol_ == Protocol::Detecting) {
      // Served as HTTP/2 when the first bytes are the connection preface, as
      // HTTP/1 as soon as they differ from it. Bytes are kept aside only while
      // a read ends inside the preface.
      std::size_t have = detected_size_;
      std::size_t take = std::min(data.size(), kHttp2Preface.size() - have);
      if (kHttp2Preface.substr(have, take) != data.substr(0, take)) {
        protocol_ = Protocol::Http1;
      } else if (have + take == kHttp2Preface.size()) {
        protocol_ = Protocol::Http2;
        http2_.emplace(table_, this);
      } else {
        // A read that ended inside the preface: only part of it so far.
        data.copy(detected_.data() + have, take);
        detected_size_ = static_cast<std::uint8_t>(have + take);
        return;
      }
      if (detected_size_ > 0) {
        std::string_view earlier(detected_.data(), detected_size_);
        detected_size_ = 0;
        feed(earlier);
        if (closed_ || stop_reading_) return;
      }
    }
    feed(data);
  }

  void feed(std::string_view data) {
    if (protocol_ == Protocol::Http1) {
      // The engine exists while a request is in progress or input is kept;
      // between requests an idle connection holds none.
      if (!http1_) http1_.emplace(table_, this);
      http1_->receive(data, output());
      if (http1_->closing()) stop_reading_ = true;
    } else {
      if (!http2_->receive(data)) stop_reading_ = true;
      http2_->produce(output());
    }
    if (!batching_ || output().size() >= kBatchLimit) flush();
  }

  // Where the engines append what is to be sent: behind the bytes already
  // waiting for a write, else the worker's buffer, which flush() empties again
  // before the handler returns.
  std::string& output() { return writing_ || !pending_.empty() ? pending_ : thread_write_buffer(); }

  void on_eof(bool orderly) {
    stop_reading_ = true;
    if (orderly && protocol_ == Protocol::Http1 && http1_) http1_->receive_eof(output());
    if (protocol_ == Protocol::Http2 && http2_->outstanding() > 0 && orderly) {
      // Replies still to come for offloaded requests; send them, then close.
      return flush();
    }
    if (!writing_ && pending_.empty() && thread_write_buffer().empty()) return close();
    flush();
  }

  // Sends what the engines produced: at once as far as the socket takes it, the
  // rest by an asynchronous write from the session's own buffer.
  void flush() {
    if (writing_ || closed_) return;
    std::string& out = pending_.empty() ? thread_write_buffer() : pending_;
    if (out.empty()) return written();
    error_code ec;
    std::size_t sent = socket_.send(net::buffer(out), last_output() ? kLastSegment : 0, ec);
    if (ec == net::error::would_block || ec == net::error::try_again || ec == net::error::interrupted) {
      sent = 0;
    } else if (ec) {
      out.clear();
      return close();
    }
    if (sent == out.size()) {
      out.clear();
      release(out);
      return written();
    }
    writing_ = true;
    writing_buffer_.assign(out, sent);
    out.clear();
    release(out);
    net::async_write(socket_, net::buffer(writing_buffer_),
                     [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_written(ec); });
  }

  // The connection closes once this output is out: an HTTP/1 reply after which
  // nothing more is read. Sent as the last data, the system can put the close
  // (FIN) into the reply's own segment, sparing the client a packet.
  bool last_output() const {
    return protocol_ == Protocol::Http1 && http1_ && http1_->closing_cleanly() && !http1_->suspended();
  }

  void on_written(const error_code& ec) {
    writing_ = false;
    writing_buffer_ = std::string();
    if (ec) return close();
    flush();
  }

  // Everything produced so far is out: produce more, close, or go on reading.
  void written() {
    if (protocol_ == Protocol::Http2) {
      http2_->produce(thread_write_buffer());
      if (!thread_write_buffer().empty()) return flush();
    }
    if (done()) return close();
    // Between requests an HTTP/1 connection keeps no engine state.
    if (protocol_ == Protocol::Http1 && http1_ && http1_->idle()) http1_.reset();
    if (read_suspended_ && !stop_reading_ && !http1_waits()) {
      read_suspended_ = false;
      read();
    }
  }

  // A session's buffer gives back what a large reply made it grow to.
  static void release(std::string& buffer) {
    if (buffer.capacity() > kReadChunk) buffer = std::string();
  }

  // True when nothing more will be sent on this connection.
  bool done() const {
    if (protocol_ == Protocol::Http1 && http1_ && http1_->suspended()) return false;
    if (!stop_reading_) return protocol_ == Protocol::Http2 && http2_->finished();
    return protocol_ != Protocol::Http2 || http2_->outstanding() == 0 || http2_->finished();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // Output not yet flushed is this connection's: the worker's buffer must
    // start empty for the next one.
    if (!writing_ && pending_.empty()) thread_write_buffer().clear();
    error_code ec;
    if (peer_ended_ || (protocol_ == Protocol::Http1 && http1_ && http1_->closing_cleanly())) {
      socket_.close(ec);
      return;
    }
    // Closing with unread input makes the system reset the connection, which
    // can destroy the last reply before the peer has read it. So end our side,
    // then read and drop what the peer still sends until it closes, for a
    // short while at most.
    socket_.shutdown(Socket::shutdown_send, ec);
    linger_ = std::make_unique<Timer>(socket_.get_executor());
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

  // An HTTP/1 request whose routing may block is routed on a blocking pool
  // (on the starts' pool once its body is in: only the start route reads one);
  // the engine waits for it, and its result is handed back on the strand.
  void offload(std::unique_ptr<Http1Request> request) override {
    BlockingPool& pool = request->with_body ? starts_ : blocking_;
    pool.post([self = shared_from_this(), request = std::move(request)]() mutable {
      std::optional<Reply> reply = request->route(self->table_);
      net::post(self->socket_.get_executor(), [self, reply = std::move(reply)]() mutable {
        if (self->closed_) return;
        self->http1_->complete(std::move(reply), self->output());
        if (self->http1_->closing()) self->stop_reading_ = true;
        self->flush();
      });
    });
  }

  // HTTP/2 streams whose handler may block are routed on a blocking pool (a
  // start on the starts' pool); the connection's other streams go on
  // meanwhile, and the reply is handed back on the strand.
  void offload(std::unique_ptr<Http2Request> request) override {
    BlockingPool& pool = request->reads_body ? starts_ : blocking_;
    pool.post([self = shared_from_this(), request = std::move(request)]() mutable {
      Reply reply = route_with_body(self->table_, request->head.view(), std::move(request->body));
      net::post(self->socket_.get_executor(), [self, id = request->stream_id, reply = std::move(reply)]() mutable {
        if (self->closed_) return;
        self->http2_->complete(id, std::move(reply));
        self->http2_->produce(self->output());
        self->flush();
      });
    });
  }

  ConnectionSocket socket_;
  const RouteTable& table_;
  BlockingPool& blocking_;
  BlockingPool& starts_;
  Protocol protocol_ = Protocol::Detecting;
  std::array<char, kHttp2Preface.size()> detected_;  // the start of a preface cut by a read
  std::uint8_t detected_size_ = 0;
  std::optional<Http1Connection> http1_;
  std::optional<Http2Connection> http2_;
  std::string pending_;         // produced while a write was under way
  std::string writing_buffer_;  // being written
  bool writing_ = false;
  bool read_suspended_ = false;  // HTTP/1: reading waits for the write
  bool batching_ = false;        // on_read is feeding what it reads: flush at its end
  bool stop_reading_ = false;
  bool closed_ = false;
  bool peer_ended_ = false;  // the peer closed or reset: nothing left to drain
  std::unique_ptr<Timer> linger_;
  std::array<char, kInlineRead> inline_read_;
};
}  // namespace

void start_session(ConnectionSocket&& socket, const RouteTable& table, BlockingPool& blocking, BlockingPool& starts) {
  std::make_shared<Session>(std::move(socket), table, blocking, starts)->start();
}

}  // namespace orvane::hub
