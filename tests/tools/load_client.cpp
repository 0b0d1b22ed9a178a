// load_client: drives the control server over many loopback connections and
// checks every reply against the bytes it must be (the date value aside).
//
//   load_client mix PORT CONNECTIONS REQUESTS HTTP2_EVERY
//       CONNECTIONS connections at once, every HTTP2_EVERY-th one HTTP/2 (prior
//       knowledge, up to 8 streams in flight), the others HTTP/1.1 keep-alive;
//       REQUESTS requests in all, cycling through ping, logs (expected empty),
//       a path no route takes, a start with a foreign media type and a start
//       with an empty object.
//   load_client cycles PORT DEMO_PATH CYCLES CONCURRENCY
//       CYCLES start/stop pairs (POST /start {"path": DEMO_PATH, "arg": "wait"},
//       then POST /stop), CONCURRENCY connections running them at once.
//
// Prints one line of figures; exits 0 only when every request got its reply
// and every reply was the expected one. Loopback only; each connection makes
// a fixed number of requests, so the run ends by itself.
#include <nghttp2/nghttp2.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/expected_digest.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// One request and the reply it must get.
struct Call {
  std::string method, path, content_type, body;  // content_type empty: no header
  int status;
  // The HTTP/2 client compares these one by one; the HTTP/1.1 client compares the whole byte
  // string that finish_call builds from them.
  std::string reply_type, reply_body;
  std::string http1_request;   // the request as HTTP/1.1 bytes
  std::string http1_expected;  // the reply as HTTP/1.1 bytes, date value as '?'
};

// Covers the statuses that the call tables expect. A table entry with another status needs its
// phrase here too, since the HTTP/1.1 status line is compared byte for byte.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 415: return "Unsupported Media Type";
    default: return "";
  }
}

// The HTTP date format has a fixed width, so a placeholder of the same length keeps the expected
// reply at its true size.
constexpr std::size_t kDateLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// Derives both HTTP/1.1 strings from the other fields, which must be set first. The names, case
// and order of the reply's headers are part of the expectation, because matches_http1 compares
// everything but the date as bytes.
void finish_call(Call& c) {
  c.http1_request = c.method + " " + c.path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  if (!c.content_type.empty()) c.http1_request += "content-type: " + c.content_type + "\r\n";
  // A POST with no body, such as /stop, still says content-length: 0, while a GET sends no length
  // at all.
  if (c.method == "POST") c.http1_request += "content-length: " + std::to_string(c.body.size()) + "\r\n";
  c.http1_request += "\r\n" + c.body;
  c.http1_expected = "HTTP/1.1 " + std::to_string(c.status) + " " + reason(c.status) + "\r\ncontent-type: " +
                     c.reply_type + "\r\ncontent-length: " + std::to_string(c.reply_body.size()) + "\r\ndate: " +
                     std::string(kDateLength, '?') + "\r\n\r\n" + c.reply_body;
}

Call make_call(std::string method, std::string path, std::string content_type, std::string body, int status,
               std::string reply_type, std::string reply_body) {
  Call c{std::move(method), std::move(path), std::move(content_type), std::move(body), status,
         std::move(reply_type), std::move(reply_body), {}, {}};
  finish_call(c);
  return c;
}

const std::string kUtf8 = "text/plain; charset=utf-8";

// The order is the cycle in which a connection makes its requests. The ping reply must equal this
// program's own expected_digest(), so client and server have to agree on that value.
std::vector<Call> mix_calls() {
  return {
      make_call("GET", "/ping", "", "", 200, kUtf8, std::string(orvane::hub::expected_digest())),
      make_call("GET", "/logs", "", "", 200, "text/plain", ""),
      make_call("GET", "/nothing/here", "", "", 405, kUtf8, "HTTP method not allowed"),
      make_call("POST", "/start", "text/plain", "{}", 415, kUtf8, "The request's content-type is not supported"),
      make_call("POST", "/start", "application/json", "{}", 400, kUtf8,
                "Request body deserialize error: missing field `path` at line 1 column 2"),
  };
}

std::vector<Call> cycle_calls(const std::string& demo) {
  std::string escaped;
  for (char c : demo) {
    // Quotes and backslashes get a backslash in front so that the path stays one JSON string:
    // C:\demo is sent as C:\\demo.
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  // The start must stay at index 0 and the stop at index 1: main begins each connection of this
  // mode at 0 and gives it an even number of requests.
  return {
      make_call("POST", "/start", "application/json", "{\"path\": \"" + escaped + "\", \"arg\": \"wait\"}", 200, kUtf8, ""),
      make_call("POST", "/stop", "", "", 200, kUtf8, ""),
  };
}

// One object shared by reference among all clients. Plain counters are enough because the handlers
// all run on the one thread that calls io.run().
struct Totals {
  std::size_t sent = 0, ok = 0, wrong = 0, connection_errors = 0;
  std::size_t refused = 0;  // HTTP/2 streams refused at their headers (REFUSED_STREAM) and sent again
  std::string first_wrong;
  void mismatch(std::string what) {
    // Keeps the text of the first mismatch only, so a run with many wrong replies still prints one
    // example.
    if (wrong++ == 0) first_wrong = std::move(what);
  }
};

bool matches_http1(std::string_view got, const std::string& expected) {
  // Equal sizes make the offsets found in the expected text valid in the received one too, so the
  // substr calls below stay in range.
  if (got.size() != expected.size()) return false;
  // The run of question marks gives the place of the date. For the empty /logs reply it begins at
  // byte 68 of 101; the bytes before and after it must match exactly, and the date itself only has
  // to end in GMT.
  std::size_t date = expected.find(std::string(kDateLength, '?'));
  return got.substr(0, date) == std::string_view(expected).substr(0, date) &&
         got.substr(date + kDateLength) == std::string_view(expected).substr(date + kDateLength) &&
         got.substr(date + kDateLength - 4, 4) == " GMT";
}

// Opens its connection and then makes `quota` requests one after another.
class Http1Client : public std::enable_shared_from_this<Http1Client> {
 public:
  // The calls and totals are kept by reference and must outlive io.run(). The first index may
  // exceed the table size, since call() wraps it: 7 with five calls begins at index 2.
  Http1Client(net::io_context& io, tcp::endpoint to, const std::vector<Call>& calls, std::size_t first,
              std::size_t quota, Totals& totals)
      : socket_(io), to_(to), calls_(calls), next_(first), quota_(quota), totals_(totals) {}

  void start() {
    // Each handler holds a shared_ptr to the client, so the client lives as long as an operation
    // is pending and is freed once it starts no other. It must therefore already be owned by a
    // shared_ptr here.
    socket_.async_connect(to_, [self = shared_from_this()](const error_code& ec) {
      if (ec) return self->fail();
      // Sends small requests at once instead of letting the system hold them back to merge them,
      // which would distort the measured rate.
      self->socket_.set_option(tcp::no_delay(true));
      self->send();
    });
  }

 private:
  const Call& call() const { return calls_[next_ % calls_.size()]; }

  void send() {
    // With the quota answered, the socket is closed and no further operation starts, which ends
    // this client's part of io.run().
    if (done_ == quota_) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
      return;
    }
    ++totals_.sent;
    // The write uses the string inside the calls table without copying it, so the table must not
    // change during the run.
    net::async_write(socket_, net::buffer(call().http1_request),
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       if (ec) return self->fail();
                       self->read();
                     });
  }

  void read() {
    socket_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec) return self->fail();
      self->buffer_.append(self->chunk_.data(), n);
      self->on_bytes();
    });
  }

  void on_bytes() {
    const std::string& expected = call().http1_expected;
    std::size_t head_end = buffer_.find("\r\n\r\n");
    // A reply may arrive in pieces; until the blank line is there, its length cannot be known.
    if (head_end == std::string::npos) return read();
    // The length comes from the reply itself, so a wrong length is caught by
    // the comparison rather than by a hang.
    std::size_t length = 0;
    std::size_t at = buffer_.find("content-length: ");
    // Only a match inside the head counts, so the same words in a body are ignored. The 16 skips
    // the header name, colon and space, and a reply without the header is taken to have no body.
    if (at != std::string::npos && at < head_end) length = std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
    if (buffer_.size() < head_end + 4 + length) return read();
    std::string_view reply(buffer_.data(), head_end + 4 + length);
    if (matches_http1(reply, expected)) {
      ++totals_.ok;
    } else {
      totals_.mismatch("HTTP/1.1 " + call().method + " " + call().path + " got:\n" + std::string(reply));
    }
    // Removes just this reply. Bytes beyond it would stay and be read as the start of the next
    // reply. The view named reply must not be used after this.
    buffer_.erase(0, reply.size());
    // A wrong reply uses up its request as well, so the connection goes on to the next call.
    ++done_;
    ++next_;
    send();
  }

  // Requests left in the quota are given up, so the number of good replies falls short of the
  // total as well.
  void fail() {
    ++totals_.connection_errors;
    error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  tcp::endpoint to_;
  const std::vector<Call>& calls_;
  std::size_t next_, quota_, done_ = 0;
  Totals& totals_;
  std::array<char, 16384> chunk_{};
  std::string buffer_;
};

// One HTTP/2 connection keeping up to kInFlight streams open until its quota
// of requests has been answered.
class Http2Client : public std::enable_shared_from_this<Http2Client> {
 public:
  static constexpr std::size_t kInFlight = 8;

  Http2Client(net::io_context& io, tcp::endpoint to, const std::vector<Call>& calls, std::size_t first,
              std::size_t quota, Totals& totals)
      : socket_(io), to_(to), calls_(calls), next_(first), quota_(quota), totals_(totals) {}

  ~Http2Client() {
    // The session exists only once start() has run.
    if (session_) nghttp2_session_del(session_);
  }

  void start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
    // The session gets a plain pointer to this client, which the static callbacks turn back with
    // self(). It copies the callback table, so the table can be deleted right after.
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    // Only queues the SETTINGS frame that must open the connection; the first flush() after
    // connecting sends it, behind the client preface that the library adds.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    socket_.async_connect(to_, [self = shared_from_this()](const error_code& ec) {
      if (ec) return self->fail();
      self->socket_.set_option(tcp::no_delay(true));
      self->fill();
      self->flush();
      self->read();
    });
  }

 private:
  // The state of one attempt at a request. From a successful submit until on_close, the pointer
  // stored as the stream's user data is its only owner.
  struct Stream {
    const Call* call;
    std::string status, content_type, content_length, body;
    bool date = false, other_header = false;
    std::size_t sent = 0;
  };

  static Http2Client& self(void* p) { return *static_cast<Http2Client*>(p); }

  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
    auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, frame->hd.stream_id));
    if (!st) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") st->status = v;
    else if (n == "content-type") st->content_type = v;
    else if (n == "content-length") st->content_length = v;
    else if (n == "date") st->date = v.size() == kDateLength;
    else st->other_header = true;
    return 0;
  }

  static int on_data(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void*) {
    if (auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id)))
      st->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_close(nghttp2_session* s, std::int32_t id, std::uint32_t error, void* user) {
    // Takes ownership back, so the stream's state is freed on each way out. New streams are not
    // opened here but by fill(), which read() calls after nghttp2 has returned.
    std::unique_ptr<Stream> st(static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id)));
    if (!st) return 0;
    Http2Client& c = self(user);
    const Call& call = *st->call;
    --c.in_flight_;
    if (error == NGHTTP2_REFUSED_STREAM) {
      // The server's bound on start bodies held at once: the stream was
      // refused before any of it was processed, and a client sends it again.
      ++c.totals_.refused;
      // done_ is left alone, so the quota still waits for this call to be answered.
      c.retry_.push_back(&call);
      return 0;
    }
    // The length is compared as text, so a missing header fails even for an empty body, which must
    // announce 0.
    bool good = error == NGHTTP2_NO_ERROR && st->status == std::to_string(call.status) &&
                st->content_type == call.reply_type && st->content_length == std::to_string(call.reply_body.size()) &&
                st->date && !st->other_header && st->body == call.reply_body;
    if (good) {
      ++c.totals_.ok;
    } else {
      c.totals_.mismatch("HTTP/2 " + call.method + " " + call.path + " got status " + st->status + " type " +
                         st->content_type + " length " + st->content_length + " error " + std::to_string(error) +
                         " body:\n" + st->body);
    }
    ++c.done_;
    return 0;
  }

  static ssize_t read_body(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void*) {
    auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
    const std::string& body = st->call->body;
    // nghttp2 may ask several times with a limited buffer; sent remembers how far the body has
    // gone. An empty body gives 0 bytes and the end flag on the first call.
    std::size_t n = std::min(length, body.size() - st->sent);
    std::memcpy(buf, body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Makes a view, not a copy. The library copies names and values when the request is submitted,
  // so the strings need to live only until then; the casts are there because the struct has no
  // const pointers.
  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }

  // Opens streams until kInFlight are open or the quota is used up.
  void fill() {
    while (in_flight_ < kInFlight && (submitted_ < quota_ || !retry_.empty())) {
      bool again = !retry_.empty();
      // Refused calls go first and do not advance next_, so the cycle of new calls carries on
      // where it was.
      const Call& call = again ? *retry_.back() : calls_[next_++ % calls_.size()];
      if (again) retry_.pop_back();
      auto st = std::make_unique<Stream>();
      st->call = &call;
      std::string length = std::to_string(call.body.size());
      std::vector<nghttp2_nv> headers = {nv(":method", call.method), nv(":scheme", "http"),
                                         nv(":authority", "127.0.0.1"), nv(":path", call.path)};
      if (!call.content_type.empty()) headers.push_back(nv("content-type", call.content_type));
      if (call.method == "POST") headers.push_back(nv("content-length", length));
      nghttp2_data_provider provider{};
      provider.read_callback = read_body;
      std::int32_t id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(),
                                               call.method == "POST" ? &provider : nullptr, st.get());
      // A failed submit counts as a wrong, finished request; otherwise the quota could never be
      // reached. The stream's state is still owned by st and is freed here.
      if (id < 0) {
        totals_.mismatch("nghttp2_submit_request failed");
        ++submitted_;
        ++done_;
        continue;
      }
      // The session now holds the only pointer, which on_close takes back.
      st.release();
      ++in_flight_;
      // A resend is a request already counted. With a quota of 10 and 2 refusals, sent ends at 10
      // and refused at 2.
      if (again) continue;
      ++submitted_;
      ++totals_.sent;
    }
    // Once the last reply is in, this queues a GOAWAY a single time; flush() writes it before the
    // socket is closed.
    if (done_ == quota_ && !closing_) {
      closing_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    }
  }

  void flush() {
    // One write at a time, because out_ is the buffer of the write in progress and must not
    // change. Frames queued meanwhile are picked up by the flush() in its completion handler.
    if (writing_) return;
    out_.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      // The library's pointer is valid only until its next call, so the bytes are copied and the
      // frames go out in one write.
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      // Closes only when nothing is left to send, so that the GOAWAY has been written first.
      if (closing_ && !nghttp2_session_want_write(session_)) close();
      return;
    }
    writing_ = true;
    net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->fail();
      self->flush();
    });
  }

  void read() {
    if (closed_) return;
    socket_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec) {
        // A server that ends the connection after the last reply has done nothing wrong, so this
        // is no error.
        if (self->done_ == self->quota_) return self->close();
        return self->fail();
      }
      // Runs the callbacks above before it returns, so the counters are current when fill() looks
      // at them. It may also queue acknowledgements, which the flush() below sends.
      if (nghttp2_session_mem_recv(self->session_, reinterpret_cast<const std::uint8_t*>(self->chunk_.data()), n) < 0)
        return self->fail();
      self->fill();
      self->flush();
      if (!self->closed_) self->read();
    });
  }

  void close() {
    // Closing the socket makes a pending read or write finish with an error, and its handler can
    // come back here; the flag makes that second call do nothing.
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void fail() {
    if (closed_) return;
    // An error after the quota is complete is not counted, as no reply was lost.
    if (done_ < quota_) ++totals_.connection_errors;
    close();
  }

  tcp::socket socket_;
  tcp::endpoint to_;
  const std::vector<Call>& calls_;
  std::size_t next_, quota_, submitted_ = 0, done_ = 0, in_flight_ = 0;
  std::vector<const Call*> retry_;  // refused streams to send again
  Totals& totals_;
  nghttp2_session* session_ = nullptr;
  std::array<char, 16384> chunk_{};
  std::string out_;
  bool writing_ = false, closing_ = false, closed_ = false;
};

int usage() {
  std::fprintf(stderr,
               "usage: load_client mix PORT CONNECTIONS REQUESTS HTTP2_EVERY\n"
               "       load_client cycles PORT DEMO_PATH CYCLES CONCURRENCY\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return usage();
  std::string mode = argv[1];
  tcp::endpoint to(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[2])));
  std::vector<Call> calls;
  std::size_t connections = 0, requests = 0, http2_every = 0;
  if (mode == "mix") {
    calls = mix_calls();
    connections = std::strtoul(argv[3], nullptr, 10);
    requests = std::strtoul(argv[4], nullptr, 10);
    http2_every = std::strtoul(argv[5], nullptr, 10);
  } else if (mode == "cycles") {
    calls = cycle_calls(argv[3]);
    // One cycle is two requests, a start and a stop.
    requests = 2 * std::strtoul(argv[4], nullptr, 10);
    connections = std::strtoul(argv[5], nullptr, 10);
  } else {
    return usage();
  }
  // In cycles mode this still allows more connections than cycles: 3 cycles on 5 connections give
  // quotas of 2, 2, 2, 0 and 0, and those with 0 are skipped below.
  if (connections == 0 || requests < connections) return usage();

  net::io_context io(1);
  Totals totals;
  std::size_t http2_connections = 0;
  auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < connections; ++i) {
    // Whole cycles per connection in cycles mode, so every start has its stop.
    std::size_t quota = requests / connections + (i < requests % connections ? 1 : 0);
    // 10 cycles on 4 connections give 6, 6, 4 and 4 requests: two cycles each, and one more for
    // the first two.
    if (mode == "cycles") quota = (requests / 2) / connections * 2 + (i < (requests / 2) % connections ? 2 : 0);
    if (quota == 0) continue;
    // Connection 0 is always among the chosen ones: with HTTP2_EVERY 4 they are 0, 4, 8 and so on.
    // A value of 0, as in cycles mode, leaves all on HTTP/1.1.
    if (http2_every != 0 && i % http2_every == 0) {
      ++http2_connections;
      std::make_shared<Http2Client>(io, to, calls, i, quota, totals)->start();
    } else {
      // In mix mode the connections begin at different calls, so the server sees different
      // requests at the same time.
      std::make_shared<Http1Client>(io, to, calls, mode == "cycles" ? 0 : i, quota, totals)->start();
    }
  }
  // Returns when no client has an operation pending, that is, when each has finished or failed.
  io.run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  std::printf("%s: connections=%zu (http2=%zu) requests=%zu sent=%zu ok=%zu wrong=%zu connection_errors=%zu "
              "refused_and_resent=%zu seconds=%.1f rate=%.0f/s\n",
              mode.c_str(), connections, http2_connections, requests, totals.sent, totals.ok, totals.wrong,
              totals.connection_errors, totals.refused, seconds, static_cast<double>(totals.ok) / seconds);
  if (totals.wrong) std::printf("first wrong reply: %s\n", totals.first_wrong.c_str());
  // Comparing with the requested number also catches requests that were never sent because a
  // connection broke early.
  return totals.ok == requests && totals.wrong == 0 && totals.connection_errors == 0 ? 0 : 1;
}
