// The connection session over a real loopback connection, with route handlers
// that launch nothing: what only the session decides (when it reads, when and
// how it closes, which engine gets the bytes), seen from the client's side.
#include "service/hub/http/session.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/hub/expected_digest.hpp"
#include "service/hub/http/runtime.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::hub {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Handlers that launch nothing. The stop takes a while, as a real one that
// waits for its child does, so that it is handed off and answered late.
std::string fake_start(StartParams) { return "started"; }
std::string slow_stop() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return "stopped";
}
std::shared_ptr<const std::string> fake_logs() { return std::make_shared<const std::string>("log\n"); }

const RouteTable& fake_routes() {
  static const RouteTable table(RouteHandlers{fake_start, slow_stop, fake_logs});
  return table;
}

// The complete HTTP/1 replies at the start of `bytes`, each with its body.
struct Http1Reply {
  std::string status;  // the status line
  std::string body;
};
std::vector<Http1Reply> http1_replies(std::string_view bytes) {
  std::vector<Http1Reply> replies;
  for (;;) {
    std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return replies;
    std::string_view head = bytes.substr(0, head_end + 2);
    std::size_t at = head.find("content-length: ");
    std::size_t length = at == std::string_view::npos ? 0 : std::stoul(std::string(head.substr(at + 16)));
    if (bytes.size() < head_end + 4 + length) return replies;
    replies.push_back({std::string(head.substr(0, head.find("\r\n"))), std::string(bytes.substr(head_end + 4, length))});
    bytes.remove_prefix(head_end + 4 + length);
  }
}

// An HTTP/2 frame as the client reads it.
struct Frame {
  std::uint8_t type, flags;
  std::uint32_t stream;
  std::string payload;
};
std::vector<Frame> http2_frames(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (bytes.size() < 9 + length) break;
    frames.push_back({static_cast<std::uint8_t>(byte(3)), static_cast<std::uint8_t>(byte(4)),
                      ((byte(5) & 0x7F) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8),
                      std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

// A client whose every wait is bounded: a session that never answers fails the
// test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(context_) {
    socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  }

  error_code send(std::string_view bytes) {
    error_code ec;
    net::write(socket_, net::buffer(bytes), ec);
    return ec;
  }
  void end() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  // Closes with the linger time at zero: the system sends a reset, not an end.
  void reset() {
    error_code ec;
    socket_.set_option(net::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }

  struct Received {
    std::string bytes;
    error_code end;  // how the stream ended, if it did: eof, or the error
    bool timed_out = false;
  };
  // Reads until `enough` holds for everything read so far, or the stream ends.
  Received read(const std::function<bool(const std::string&)>& enough) {
    Received received;
    std::array<char, 16384> buffer;
    std::function<void()> next = [&] {
      socket_.async_read_some(net::buffer(buffer), [&](const error_code& ec, std::size_t n) {
        received.bytes.append(buffer.data(), n);
        if (ec) {
          received.end = ec;
        } else if (!enough(received.bytes)) {
          next();
        }
      });
    };
    next();
    context_.restart();
    context_.run_for(std::chrono::seconds(10));
    if (!context_.stopped()) {
      // Still waiting: end the read here, while what it writes to is alive.
      received.timed_out = true;
      error_code ignored;
      socket_.cancel(ignored);
      context_.restart();
      context_.run();
    }
    return received;
  }
  Received read_to_end() {
    return read([](const std::string&) { return false; });
  }

 private:
  net::io_context context_;
  tcp::socket socket_;
};

// A listener on an ephemeral port whose connections the test hands to
// sessions itself, one at a time, on a runtime of one worker.
class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    auto runtime = Runtime::create(1);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    auto native = os::open_listener(0x7F000001u, 0, 8);
    ASSERT_TRUE(native);
    listener_ = std::make_unique<tcp::acceptor>(context_);
    listener_->assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(*native));
    native_listener_ = *native;
    port_ = listener_->local_endpoint().port();
  }

  // Serves the next connection with a session. Natively the listener hands a
  // connection over once its first bytes are in: call this after the client
  // has sent.
  void serve_next() {
    listener_->wait(tcp::acceptor::wait_read);
    auto accepted = os::accept_connection(native_listener_);
    ASSERT_TRUE(accepted);
    ConnectionSocket socket(net::make_strand(runtime_->context()));
    error_code ec;
    socket.adopt(*accepted, ec);
    ASSERT_FALSE(ec) << ec.message();
    start_session(std::move(socket), fake_routes(), runtime_->blocking(), runtime_->starts());
  }

  std::unique_ptr<Runtime> runtime_;
  net::io_context context_;  // the listener's, for its port and its readiness
  std::unique_ptr<tcp::acceptor> listener_;
  os::NativeSocket native_listener_ = 0;
  std::uint16_t port_ = 0;
};

constexpr std::string_view kStop = "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(SessionTest, Http1RepliesInRequestOrderAcrossAHandOff) {
  // The stop is handed to a blocking pool and answered late; the ping behind
  // it, which is routed inline, still gets its reply after the stop's.
  Client client(port_);
  ASSERT_FALSE(client.send(std::string(kStop) + std::string(kPing)));
  serve_next();
  auto two = client.read([](const std::string& bytes) { return http1_replies(bytes).size() >= 2; });
  ASSERT_FALSE(two.timed_out);
  std::vector<Http1Reply> replies = http1_replies(two.bytes);
  ASSERT_EQ(replies.size(), 2u) << two.bytes;
  EXPECT_EQ(replies[0].body, "stopped");
  EXPECT_EQ(replies[1].body, expected_digest());

  // Reading went on once the stop's reply was in: the connection still serves.
  ASSERT_FALSE(client.send(std::string(kPing) + std::string(kStop) + std::string(kPing)));
  auto three = client.read([](const std::string& bytes) { return http1_replies(bytes).size() >= 3; });
  replies = http1_replies(three.bytes);
  ASSERT_EQ(replies.size(), 3u) << three.bytes;
  EXPECT_EQ(replies[0].body, expected_digest());
  EXPECT_EQ(replies[1].body, "stopped");
  EXPECT_EQ(replies[2].body, expected_digest());
}

TEST_F(SessionTest, Http1RefusedBodyReplyArrivesWhileTheClientGoesOnSending) {
  // A body declared over the limit is refused at its head, and the connection
  // closes with most of what the client sent unread. Closing at once would
  // reset the connection; the session ends its side and reads and drops what
  // still comes, so the client reads the whole reply and then a clean end.
  Client client(port_);
  ASSERT_FALSE(client.send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1048576\r\n\r\n" +
                           std::string(65536, 'a')));
  serve_next();
  auto reply = client.read([](const std::string& bytes) { return !http1_replies(bytes).empty(); });
  std::vector<Http1Reply> replies = http1_replies(reply.bytes);
  ASSERT_EQ(replies.size(), 1u) << reply.bytes << reply.end.message();
  EXPECT_EQ(replies[0].status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(replies[0].body, "Request body read error: " + std::string(kBodyLimitFailure));

  EXPECT_FALSE(client.send(std::string(262144, 'a')));
  client.end();
  auto rest = client.read_to_end();
  EXPECT_FALSE(rest.timed_out);
  EXPECT_EQ(rest.bytes, "");
  EXPECT_EQ(rest.end, net::error::eof) << rest.end.message();
}

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string kSettings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
// A HEADERS frame for GET /ping on stream 1: :method GET, :scheme http (static
// table entries), :path /ping and :authority 127.0.0.1 (literals with indexed
// names).
std::string ping_headers() {
  const std::string block = "\x82\x86\x44\x05" "/ping" "\x41\x09" "127.0.0.1";
  return std::string("\x00\x00", 2) + static_cast<char>(block.size()) + std::string("\x01\x05\x00\x00\x00\x01", 6) +
         block;
}

TEST_F(SessionTest, Http2PrefaceCutByAReadIsHandedToTheHttp2Engine) {
  // The first read ends inside the preface: its bytes are kept and given to
  // the HTTP/2 engine, with the rest, once the preface is complete.
  const std::string& preface = kPreface;
  const std::string& settings = kSettings;
  const std::string headers = ping_headers();
  Client client(port_);
  ASSERT_FALSE(client.send(preface.substr(0, 10)));
  serve_next();
  // Time for the session to read the first piece alone; if it reads both
  // together, the case still passes, and only tests less.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(client.send(preface.substr(10) + settings + headers));
  auto ended = [](const std::string& bytes) {
    for (const Frame& f : http2_frames(bytes))
      if (f.type == 0 && f.stream == 1 && (f.flags & 1)) return true;
    return false;
  };
  auto received = client.read(ended);
  ASSERT_FALSE(received.timed_out) << received.end.message();
  std::vector<Frame> frames = http2_frames(received.bytes);
  ASSERT_FALSE(frames.empty()) << received.bytes;
  EXPECT_EQ(frames[0].type, 4);  // the server's SETTINGS come first
  EXPECT_EQ(frames[0].flags, 0);
  EXPECT_EQ(frames.back().type, 0);
  EXPECT_EQ(frames.back().payload, expected_digest());
}

#if !defined(_WIN32)
// The process's open sockets: the reactor's own descriptors, which it opens on
// first use, are not counted.
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    count += std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0;
  }
  return count;
}
#endif

TEST_F(SessionTest, AResetThatComesWithTheLastBytesOfAPartialMessageClosesTheConnection) {
#if defined(_WIN32)
  GTEST_SKIP() << "a completion port completes the pending read with the reset";
#else
  // The session has read `first` and waits for the rest when `rest` and the
  // reset arrive together (its one worker is held meanwhile, so that one
  // readiness event reports both): the read that takes `rest` leaves nothing
  // behind, and the reset is announced by no later event. The session must
  // still see it and close its socket.
  struct Case {
    const char* name;
    std::string first, rest;
  } cases[] = {
      {"an HTTP/1 head cut short", "GET /ping HTTP/1.1\r\n", "Host: 127.0.0.1\r\n"},
      {"an HTTP/1 body cut short",
       "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n",
       "{\"path\": \"x"},
      {"an HTTP/2 frame cut short", kPreface + kSettings, ping_headers().substr(0, 12)},
      {"the HTTP/2 preface cut short", kPreface.substr(0, 10), kPreface.substr(10, 6)},
  };
  for (const Case& c : cases) {
    std::size_t before = open_sockets();
    {
      Client client(port_);
      ASSERT_FALSE(client.send(c.first)) << c.name;
      serve_next();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the session's read now waits
      std::promise<void> held, release;
      net::post(runtime_->context(), [&held, released = release.get_future().share()] {
        held.set_value();
        released.wait();
      });
      held.get_future().wait();
      ASSERT_FALSE(client.send(c.rest)) << c.name;
      client.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both are in (loopback)
      release.set_value();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (open_sockets() > before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(open_sockets(), before) << c.name << ": the server still holds the connection";
  }
#endif
}


}  // namespace
}  // namespace orvane::hub
