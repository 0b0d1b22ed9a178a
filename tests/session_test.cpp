// The connection session over a scripted transport, as nghttp2's tests feed
// bytes: the script plays back read sizes, would-block, interruptions and a
// reset right behind data, takes what the session sends as far as the peer
// "reads", and keeps the time. No socket, no sleep: what only the session
// decides (when it reads, how much at a time, when and how it closes, which
// engine gets the bytes) is seen step by step. The connection cap is shown
// last, through a real listener.
#include "service/hub/http/session.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <optional>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/hub/expected_digest.hpp"
#include "service/hub/http/listener.hpp"
#include "service/hub/http/runtime.hpp"
#include "function_routes.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::hub {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Handlers that launch nothing; logs answers with `log_text`.
std::string log_text = "log\n";
// Starts wait at the gate while it is shut, and are counted once through it.
struct StartGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = true;
  int passed = 0;
} start_gate;
std::string fake_start(StartParams) {
  std::unique_lock lock(start_gate.mutex);
  start_gate.opened.wait(lock, [] { return start_gate.open; });
  ++start_gate.passed;
  return "started";
}
std::string fake_stop() { return "stopped"; }
std::shared_ptr<const std::string> fake_logs() { return std::make_shared<const std::string>(log_text); }

const RouteTable& fake_routes() {
  static test::FunctionRoutes handlers(fake_start, fake_stop, fake_logs);
  static const RouteTable table(handlers);
  return table;
}

// What the peer does, in order, as the session's reads meet it.
struct Event {
  enum Kind { Data, WouldBlock, Interrupted, Reset, End } kind;
  std::string bytes;  // Data
  // A reset that came with the bytes before it: no readiness event announces
  // it, so only a read that tries the socket first finds it.
  bool silent = false;
};
Event data(std::string bytes) { return {Event::Data, std::move(bytes)}; }
const Event would_block{Event::WouldBlock, {}};
const Event interrupted{Event::Interrupted, {}};
const Event silent_reset{Event::Reset, {}, true};
const Event end_of_stream{Event::End, {}};

// The connection as the scripted peer and the session share it.
struct Script {
  explicit Script(net::io_context& c) : context(c) {}
  net::io_context& context;
  std::deque<Event> input;
  std::size_t consumed = 0;  // input bytes the session has read
  std::string sent;          // what the peer has read
  std::size_t room = std::numeric_limits<std::size_t>::max();  // what the peer reads yet
  bool send_fails = false;
  bool shut = false, closed = false;
  Clock::time_point now{};

  std::function<void(const error_code&, std::size_t)> read;
  net::mutable_buffer read_buffer;
  bool try_first = false;
  std::function<void(const error_code&)> write, wait;
  net::const_buffer write_buffer;
  struct Wait {
    Clock::time_point at;
    std::function<void(const error_code&)> handler;
  };
  std::vector<std::shared_ptr<Wait>> timers;

  template <class H, class... A>
  void complete(H& handler, A... args) {
    net::post(context, [h = std::exchange(handler, nullptr), args...] { h(args...); });
  }

  // Takes up to `size` input bytes from the front; false at an event that is
  // not data.
  std::size_t take(void* to, std::size_t size) {
    Event& e = input.front();
    std::size_t n = e.bytes.copy(static_cast<char*>(to), size);
    e.bytes.erase(0, n);
    if (e.bytes.empty()) input.pop_front();
    consumed += n;
    return n;
  }

  // Completes the pending read if the script lets it.
  void pump() {
    if (!read) return;
    while (!input.empty() && (input.front().kind == Event::WouldBlock || input.front().kind == Event::Interrupted)) {
      if (input.front().kind == Event::WouldBlock && !try_first) {
        input.pop_front();
        return;  // the read waits for the next event
      }
      input.pop_front();
    }
    if (input.empty()) return;
    Event& e = input.front();
    if (e.kind == Event::Data) {
      std::size_t n = take(read_buffer.data(), read_buffer.size());
      return complete(read, error_code(), n);
    }
    if (e.kind == Event::End) return complete(read, error_code(net::error::eof), std::size_t{0});
    if (e.silent && !try_first) return;
    input.pop_front();
    complete(read, error_code(net::error::connection_reset), std::size_t{0});
  }
  void pump_write() {
    if (!write || room == 0) return;
    std::size_t n = std::min(room, write_buffer.size());
    sent.append(static_cast<const char*>(write_buffer.data()), n);
    write_buffer += n;
    if (room != std::numeric_limits<std::size_t>::max()) room -= n;
    if (write_buffer.size() == 0) complete(write, error_code());
  }

  void feed(std::vector<Event> events) {
    for (Event& e : events) input.push_back(std::move(e));
    if (wait && !input.empty()) complete(wait, error_code());
    pump();
  }
  // The peer reads `n` more bytes (all of them by default).
  void let_read(std::size_t n = std::numeric_limits<std::size_t>::max()) {
    room = n;
    pump_write();
  }
  void advance(Clock::duration d) {
    now += d;
    for (auto& t : timers)
      if (t->handler && t->at <= now) complete(t->handler, error_code());
  }
  // Drops every stored handler: they hold the session, which holds the script.
  void clear() {
    read = nullptr;
    write = wait = nullptr;
    for (auto& t : timers) t->handler = nullptr;
    timers.clear();
  }
};

class ScriptedTimer {
 public:
  explicit ScriptedTimer(std::shared_ptr<Script> script)
      : script_(std::move(script)), wait_(std::make_shared<Script::Wait>()) {
    script_->timers.push_back(wait_);
  }
  void expires_at(Clock::time_point at) {
    cancel();
    wait_->at = at;
  }
  template <class H>
  void async_wait(H&& handler) {
    wait_->handler = std::forward<H>(handler);
    if (wait_->at <= script_->now) script_->complete(wait_->handler, error_code());
  }
  void cancel() {
    if (wait_->handler) script_->complete(wait_->handler, error_code(net::error::operation_aborted));
  }

 private:
  std::shared_ptr<Script> script_;
  std::shared_ptr<Script::Wait> wait_;
};

class ScriptedTransport {
 public:
  using timer_type = ScriptedTimer;
  explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  net::io_context::executor_type get_executor() { return script_->context.get_executor(); }
  timer_type make_timer() { return timer_type(script_); }
  Clock::time_point now() const { return script_->now; }

  template <class H>
  void async_read_available(net::mutable_buffer buffer, bool try_first, H&& handler) {
    script_->read = std::forward<H>(handler);
    script_->read_buffer = buffer;
    script_->try_first = try_first;
    script_->pump();
  }
  std::size_t read_some(net::mutable_buffer buffer, error_code& ec) {
    ec = {};
    Script& s = *script_;
    if (s.closed) return ec = net::error::bad_descriptor, 0;
    if (s.input.empty()) return ec = net::error::would_block, 0;
    Event& e = s.input.front();
    switch (e.kind) {
      case Event::Data: return s.take(buffer.data(), buffer.size());
      case Event::WouldBlock: s.input.pop_front(); return ec = net::error::would_block, 0;
      case Event::Interrupted: s.input.pop_front(); return ec = net::error::interrupted, 0;
      case Event::Reset: s.input.pop_front(); return ec = net::error::connection_reset, 0;
      case Event::End: return ec = net::error::eof, 0;
    }
    return 0;
  }
  std::size_t read_waiting(net::mutable_buffer buffer, error_code& ec) { return read_some(buffer, ec); }
  std::size_t send(net::const_buffer buffer, int, error_code& ec) {
    ec = {};
    Script& s = *script_;
    if (s.send_fails) return ec = net::error::connection_reset, 0;
    std::size_t n = std::min(s.room, buffer.size());
    if (n == 0) return ec = net::error::would_block, 0;
    s.sent.append(static_cast<const char*>(buffer.data()), n);
    if (s.room != std::numeric_limits<std::size_t>::max()) s.room -= n;
    return n;
  }
  template <class H>
  void async_write_all(net::const_buffer buffer, H&& handler) {
    script_->write = std::forward<H>(handler);
    script_->write_buffer = buffer;
    script_->pump_write();
  }
  template <class H>
  void async_wait_read(H&& handler) {
    script_->wait = std::forward<H>(handler);
    if (!script_->input.empty()) script_->complete(script_->wait, error_code());
  }
  void shutdown_send(error_code& ec) {
    ec = {};
    script_->shut = true;
  }
  void close(error_code& ec) {
    ec = {};
    Script& s = *script_;
    s.closed = true;
    error_code aborted = net::error::operation_aborted;
    if (s.read) s.complete(s.read, aborted, std::size_t{0});
    if (s.write) s.complete(s.write, aborted);
    if (s.wait) s.complete(s.wait, aborted);
  }

 private:
  std::shared_ptr<Script> script_;
};

using ScriptedSession = Session<ScriptedTransport>;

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

constexpr std::string_view kStop = "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kLogs = "GET /logs HTTP/1.1\r\n\r\n";
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string kSettings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
// A HEADERS frame for GET /ping on stream 1: :method GET, :scheme http (static
// table entries), :path /ping and :authority 127.0.0.1 (literals with indexed
// names).
std::string ping_headers(char flags = 0x05, const std::string& path = "/ping") {
  const std::string block = "\x82\x86\x44" + std::string(1, static_cast<char>(path.size())) + path + "\x41\x09" "127.0.0.1";
  return std::string("\x00\x00", 2) + static_cast<char>(block.size()) + std::string("\x01", 1) + flags + std::string("\x00\x00\x00\x01", 4) +
         block;
}
bool ends_stream_1(const std::string& bytes) {
  for (const Frame& f : http2_frames(bytes))
    if (f.type == 0 && f.stream == 1 && (f.flags & 1)) return true;
  return false;
}

// Sessions over scripts on one io_context, which the test runs by hand.
class SessionTest : public testing::Test {
 protected:
  ~SessionTest() override {
    for (auto& script : scripts_) script->clear();
    context_.restart();
    context_.poll();
  }

  struct Connection {
    std::shared_ptr<Script> script;
    std::shared_ptr<ScriptedSession> session;
  };
  Connection connect(std::vector<Event> events = {}) {
    auto script = std::make_shared<Script>(context_);
    scripts_.push_back(script);
    script->now = registry_->coarse_now();
    auto session =
        std::make_shared<ScriptedSession>(ScriptedTransport(script), fake_routes(), blocking_, starts_, registry_);
    session->start();
    script->feed(std::move(events));
    run();
    return {script, session};
  }
  // Lets `d` pass for `script`, then the registry's tick, as the listener's
  // timer does once a second.
  void advance(Script& script, Clock::duration d) {
    script.advance(d);
    registry_->tick(script.now);
    run();
  }
  // Runs what is ready, without waiting.
  void run() {
    context_.restart();
    context_.poll();
  }
  // Runs until `done` holds, waiting for the pools' replies (a bounded wait).
  bool run_until(const std::function<bool()>& done) {
    auto guard = net::make_work_guard(context_);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < deadline) {
      context_.restart();
      context_.run_one_for(std::chrono::milliseconds(100));
    }
    return done();
  }

  net::io_context context_;
  BlockingPool blocking_{2, std::chrono::milliseconds(1000)};
  BlockingPool starts_{1, std::chrono::milliseconds(1000)};
  std::vector<std::shared_ptr<Script>> scripts_;
  // Its clock starts where the scripts' do.
  std::shared_ptr<ConnectionRegistry> registry_ = [] {
    auto registry = std::make_shared<ConnectionRegistry>(64);
    registry->tick(Clock::time_point{});
    return registry;
  }();
};

TEST_F(SessionTest, ReadPatternsGiveTheSameReplies) {
  // The same bytes, however the reads cut them, give the same replies: whole,
  // a byte at a time with the socket drained between, with interruptions, and
  // the HTTP/2 preface cut by a read (kept until the engine is chosen).
  const std::string h1 = std::string(kPing) + std::string(kLogs);
  const std::string h2 = kPreface + kSettings + ping_headers();
  auto bytewise = [](const std::string& bytes, const Event& between) {
    std::vector<Event> events;
    for (char c : bytes) {
      events.push_back(data(std::string(1, c)));
      events.push_back(between);
    }
    return events;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool http2;
  } cases[] = {
      {"HTTP/1 whole", {data(h1)}, false},
      {"HTTP/1 a byte a read", bytewise(h1, would_block), false},
      {"HTTP/1 interrupted", bytewise(h1, interrupted), false},
      {"HTTP/2 whole", {data(h2)}, true},
      {"HTTP/2 preface cut", {data(h2.substr(0, 10)), would_block, data(h2.substr(10))}, true},
      {"HTTP/2 a byte a read", bytewise(h2, would_block), true},
  };
  for (const Case& c : cases) {
    Connection connection = connect();
    for (const Event& e : c.events) {
      connection.script->feed({e});
      run();
    }
    const std::string& sent = connection.script->sent;
    if (c.http2) {
      ASSERT_TRUE(ends_stream_1(sent)) << c.name;
      std::vector<Frame> frames = http2_frames(sent);
      EXPECT_EQ(frames[0].type, 4) << c.name;  // the server's SETTINGS come first
      EXPECT_EQ(frames.back().payload, expected_digest()) << c.name;
    } else {
      std::vector<Http1Reply> replies = http1_replies(sent);
      ASSERT_EQ(replies.size(), 2u) << c.name << ": " << sent;
      EXPECT_EQ(replies[0].body, expected_digest()) << c.name;
      EXPECT_EQ(replies[1].body, log_text) << c.name;
    }
    EXPECT_EQ(connection.session->phase(), ScriptedSession::Phase::Reading) << c.name;
  }
}

TEST_F(SessionTest, Http1RepliesInRequestOrderAcrossAHandOff) {
  // The stop runs on the blocking pool; the ping behind it, routed inline,
  // still gets its reply after the stop's, and reading goes on afterwards.
  Connection connection = connect({data(std::string(kStop) + std::string(kPing))});
  ASSERT_TRUE(run_until([&] { return http1_replies(connection.script->sent).size() == 2; }));
  std::vector<Http1Reply> replies = http1_replies(connection.script->sent);
  EXPECT_EQ(replies[0].body, "stopped");
  EXPECT_EQ(replies[1].body, expected_digest());

  connection.script->feed({data(std::string(kPing) + std::string(kStop) + std::string(kPing))});
  ASSERT_TRUE(run_until([&] { return http1_replies(connection.script->sent).size() == 5; }));
  replies = http1_replies(connection.script->sent);
  EXPECT_EQ(replies[2].body, expected_digest());
  EXPECT_EQ(replies[3].body, "stopped");
  EXPECT_EQ(replies[4].body, expected_digest());
}

TEST_F(SessionTest, AResetRightBehindDataClosesTheConnection) {
  // The reset comes with the last bytes of a message that is never finished,
  // and no readiness event announces it: the session must still find it.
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
    Connection connection = connect({data(c.first), would_block});
    EXPECT_FALSE(connection.script->closed) << c.name;
    connection.script->feed({data(c.rest), silent_reset});
    run();
    EXPECT_TRUE(connection.script->closed) << c.name;
    EXPECT_EQ(connection.session->phase(), ScriptedSession::Phase::Closed) << c.name;
  }
}

TEST_F(SessionTest, RefusedBodyReplyGoesOutBeforeTheDrain) {
  // A body declared over the limit is refused at its head, with most of what
  // the client sent unread: the reply goes out, our side ends, and what the
  // peer still sends is dropped until it ends too.
  Connection connection = connect({data("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                        "Content-Length: 1048576\r\n\r\n" + std::string(65536, 'a'))});
  std::vector<Http1Reply> replies = http1_replies(connection.script->sent);
  ASSERT_EQ(replies.size(), 1u) << connection.script->sent;
  EXPECT_EQ(replies[0].body, "Request body read error: " + std::string(kBodyLimitFailure));
  EXPECT_TRUE(connection.script->shut);
  EXPECT_FALSE(connection.script->closed);
  connection.script->feed({data(std::string(262144, 'a')), end_of_stream});
  run();
  EXPECT_TRUE(connection.script->closed);
  EXPECT_EQ(http1_replies(connection.script->sent).size(), 1u);
}

TEST_F(SessionTest, TheDrainTakesAtMostOneRoundATurn) {
  // A peer that goes on sending as fast as it is read after our side has
  // ended: the drain reads one round's worth, then lets the worker go, so the
  // other connections (and the drain's own time limit) get their turn.
  Connection connection = connect({data("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                        "Content-Length: 1048576\r\n\r\n"), would_block});
  ASSERT_TRUE(connection.script->shut);
  const std::size_t before = connection.script->consumed;
  std::vector<Event> events;
  for (std::size_t sent = 0; sent < 4 * kRoundLimit; sent += 4096) events.push_back(data(std::string(4096, 'a')));
  connection.script->feed(std::move(events));
  context_.restart();
  ASSERT_EQ(context_.run_one(), 1u);
  EXPECT_GT(connection.script->consumed, before);
  EXPECT_LE(connection.script->consumed - before, kRoundLimit);
  EXPECT_FALSE(connection.script->closed);
  connection.script->feed({end_of_stream});
  run();
  EXPECT_TRUE(connection.script->closed);
}

TEST_F(SessionTest, OneReadRoundTakesAtMostItsLimit) {
  // A client with far more waiting than one round takes: the round stops at
  // kRoundLimit and the session lets the worker go, queued behind the others;
  // every request is still answered, in order.
  std::string flood;
  while (flood.size() < 4 * kRoundLimit) flood += kPing;
  std::vector<Event> events;
  for (std::size_t at = 0; at < flood.size(); at += 4096) events.push_back(data(flood.substr(at, 4096)));
  auto script = std::make_shared<Script>(context_);
  scripts_.push_back(script);
  auto session = std::make_shared<ScriptedSession>(ScriptedTransport(script), fake_routes(), blocking_, starts_);
  session->start();
  script->feed(std::move(events));
  context_.restart();
  ASSERT_EQ(context_.run_one(), 1u);  // one round
  EXPECT_GT(script->consumed, kInlineRead);
  EXPECT_LE(script->consumed, kRoundLimit);
  run();
  EXPECT_EQ(script->consumed, flood.size());
  EXPECT_EQ(http1_replies(script->sent).size(), flood.size() / kPing.size());
}

TEST_F(SessionTest, UnreadOutputStopsTheInputAtTheBound) {
  // 200 pipelined GET /logs of 64 KiB each (50 times the bound), and a peer that reads nothing:
  // the session holds about kOutputLimit of output, reads no more, and the
  // rest of the requests wait in the "socket". Once the peer reads, every
  // reply comes, whole and in order.
  log_text = std::string(65536, 'l');
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += kLogs;
  auto script = std::make_shared<Script>(context_);
  scripts_.push_back(script);
  script->room = 0;
  auto session = std::make_shared<ScriptedSession>(ScriptedTransport(script), fake_routes(), blocking_, starts_);
  session->start();
  script->feed({data(requests)});
  run();
  EXPECT_LE(session->held_output(), kOutputLimit + 256);
  EXPECT_LE(script->consumed, kRoundLimit);
  EXPECT_EQ(session->phase(), ScriptedSession::Phase::Parked);
  script->let_read();
  run();
  std::vector<Http1Reply> replies = http1_replies(script->sent);
  log_text = "log\n";
  ASSERT_EQ(replies.size(), 200u);
  for (const Http1Reply& reply : replies) ASSERT_EQ(reply.body, std::string(65536, 'l'));
  EXPECT_EQ(session->held_output(), 0u);
}

TEST_F(SessionTest, OneConnectionsUnsentBytesNeverReachAnother) {
  // A's peer reads nothing, then B's send fails; C is served after both on the
  // same thread and gets its own reply alone.
  Connection a = connect();
  a.script->room = 0;
  a.script->feed({data(std::string(kPing))});
  Connection b = connect();
  b.script->send_fails = true;
  b.script->feed({data(std::string(kPing))});
  run();
  EXPECT_TRUE(b.script->closed);
  Connection c = connect({data(std::string(kLogs))});
  std::vector<Http1Reply> replies = http1_replies(c.script->sent);
  ASSERT_EQ(replies.size(), 1u) << c.script->sent;
  EXPECT_EQ(replies[0].body, log_text);
  EXPECT_EQ(http1_replies(c.script->sent).size(), 1u);
  a.script->let_read();
  run();
  EXPECT_EQ(http1_replies(a.script->sent).size(), 1u);
  EXPECT_EQ(a.script->sent.find("log\n"), std::string::npos);
}

TEST_F(SessionTest, TimeLimits) {
  // Each connection sends what its case says, then a byte a second of
  // `trickle` (none when empty); it must be closed once its limit has passed
  // and not before.
  struct Case {
    const char* name;
    std::string first, trickle;
    std::chrono::seconds limit;
    bool peer_reads = true;
  } cases[] = {
      {"idle after a request", std::string(kPing), "", kIdleLimit},
      {"a reply never read", std::string(kPing), "", kSendWindow, false},
      {"idle from the start", "", "", kIdleLimit},
      {"a head a byte a second", "GET /ping HTTP/1.1\r\n", std::string(200, 'x'), kHeadLimit},
      {"the HTTP/2 preface cut short", kPreface.substr(0, 5), "", kHeadLimit},
      {"a body a byte a second",
       "POST /start HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n",
       std::string(200, 'x'), kBodyTimeLimit},
      {"an HTTP/2 stream never ended", kPreface + kSettings + ping_headers(0x04), "", kBodyTimeLimit},
      {"an HTTP/2 header block never ended", kPreface + kSettings + ping_headers(0x01), "", kHeadLimit},
      {"an HTTP/2 reply held at window 0",
       kPreface + std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00", 15) +
           ping_headers(0x05, "/logs"),
       "", kSendWindow},
  };
  for (const Case& c : cases) {
    Connection connection = connect();
    Script& script = *connection.script;
    if (!c.peer_reads) script.room = 0;
    if (!c.first.empty()) script.feed({data(c.first)});
    run();
    std::chrono::seconds elapsed{0};
    for (; elapsed < c.limit + std::chrono::seconds(5) && !script.closed; ++elapsed) {
      if (!c.trickle.empty()) script.feed({data(c.trickle.substr(0, 1)), would_block});
      advance(script, std::chrono::seconds(1));
      if (elapsed < c.limit - std::chrono::seconds(1)) {
        ASSERT_FALSE(script.closed) << c.name << " at " << elapsed.count();
      }
    }
    EXPECT_TRUE(script.closed) << c.name;
    EXPECT_LE(elapsed, c.limit + std::chrono::seconds(2)) << c.name;
  }
}

// A start queued behind another is dropped once its connection has closed, before
// its handler runs (it would hash and launch for nobody); a start beyond its
// user's places waits for one, and is answered once it has run.
TEST_F(SessionTest, StartsWaitInPlacesAndAGoneClientsStartNeverRuns) {
  const std::string body = R"({"path":"/bin/x","arg":""})";
  const std::string start = "POST /start HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  {
    std::lock_guard lock(start_gate.mutex);
    start_gate.open = false;
    start_gate.passed = 0;
  }
  Connection first = connect({data(start)});  // runs, and waits at the gate
  Connection gone = connect({data(start)});   // queued behind it on the starts' pool
  std::vector<Connection> more;
  for (std::size_t i = 2; i < kStartsPerUser + 2; ++i) more.push_back(connect({data(start)}));
  EXPECT_EQ(registry_->share_of("").starts, kStartsPerUser);
  more.back().session.reset();  // a waiting start keeps its session alive on its own
  gone.session->evict();  // at the cap, say
  run();
  ASSERT_TRUE(gone.script->closed);
  {
    std::lock_guard lock(start_gate.mutex);
    start_gate.open = true;
  }
  start_gate.opened.notify_all();
  // Every start but the gone client's runs, the waiting one once a place is
  // free (at the tick), and its ping is answered after it.
  ASSERT_TRUE(run_until([&] {
    advance(*first.script, std::chrono::milliseconds(0));
    return http1_replies(more.back().script->sent).size() == 1;
  }));
  EXPECT_EQ(http1_replies(first.script->sent).size(), 1u);
  EXPECT_TRUE(http1_replies(gone.script->sent).empty());
  ASSERT_TRUE(run_until([&] { return registry_->share_of("").starts == 0; }));
  std::lock_guard lock(start_gate.mutex);
  EXPECT_EQ(start_gate.passed, static_cast<int>(kStartsPerUser) + 1);
}

TEST_F(SessionTest, AConnectionInUseIsNotIdle) {
  // A request, another 50 s later: 70 s after the first, still open.
  Connection connection = connect({data(std::string(kPing))});
  advance(*connection.script, kIdleLimit - std::chrono::seconds(10));
  connection.script->feed({data(std::string(kPing))});
  run();
  advance(*connection.script, std::chrono::seconds(20));
  EXPECT_FALSE(connection.script->closed);  // input came 20 s ago
  EXPECT_EQ(http1_replies(connection.script->sent).size(), 2u);
}

// --- the connection cap

// An entry that never made progress.
struct TestEntry : ConnectionRegistry::Entry {
  void evict() override { ++evictions; }
  void tick() override {}
  int evictions = 0;
};

// A connection that finished a request since the last tick outlives any burst
// of newcomers at the cap that have finished none; they go oldest first, so
// the newest always has the time of a cap's worth of arrivals to send its
// request.
TEST_F(SessionTest, AtTheCapAConnectionThatFinishedARequestOutlivesNewcomers) {
  Connection honest = connect();
  honest.script->advance(std::chrono::milliseconds(500));  // no tick since
  honest.script->feed({data(std::string(kPing))});
  run();
  ASSERT_EQ(http1_replies(honest.script->sent).size(), 1u);
  std::deque<TestEntry> others;
  while (registry_->size() < registry_->cap()) registry_->add(others.emplace_back(), "", registry_->coarse_now());
  for (std::size_t i = 0; i < 3 * registry_->cap(); ++i) {
    ASSERT_EQ(registry_->admit(""), ConnectionRegistry::Admission::Admit);
    ASSERT_EQ(others[i].evictions, 1) << i;  // the oldest newcomer, never a newer one
    registry_->remove(others[i]);
    registry_->add(others.emplace_back(), "", registry_->coarse_now());
  }
  run();
  EXPECT_FALSE(honest.script->closed);
  for (std::size_t i = 3 * registry_->cap(); i < others.size(); ++i) {
    EXPECT_EQ(others[i].evictions, 0);
    registry_->remove(others[i]);
  }
}

// Listeners with a small connection cap on an ephemeral port, sharing one
// registry, on a runtime of one or two workers, and a client that pings
// through them: one listener for each worker, as natively, or one that hands
// its connections to the workers in turn, as on Windows. With two workers the
// connections the cap counts and evicts are spread over both.
struct ListenerSetup {
  unsigned workers;
  bool one_for_all;
};

class ListenerTest : public testing::TestWithParam<ListenerSetup> {
 protected:
  using tcp = net::ip::tcp;
  static constexpr std::size_t kCap = 3;

  void SetUp() override {
    if (!os::runtime_waits_for_listener()) GTEST_SKIP() << "the accept loop runs on a thread of its own here";
    const ListenerSetup setup = GetParam();
    auto runtime = Runtime::create(setup.workers);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    const unsigned listeners = setup.one_for_all ? 1 : setup.workers;
    auto natives = os::open_listener_group(0x7F000001u, 0, 16, listeners);
    ASSERT_TRUE(natives);
    auto registry = registry_ = std::make_shared<ConnectionRegistry>(kCap);
    for (unsigned i = 0; i < listeners; ++i) {
      tcp::acceptor acceptor(runtime_->context(i));
      acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>((*natives)[i]));
      port_ = acceptor.local_endpoint().port();
      auto worker = setup.one_for_all ? std::nullopt : std::optional<unsigned>(i);
      std::make_shared<Listener>(std::move(acceptor), (*natives)[i], fake_routes(), *runtime_, registry, worker)
          ->start();
    }
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  std::unique_ptr<tcp::socket> connect() {
    auto socket = std::make_unique<tcp::socket>(client_context_);
    socket->connect(tcp::endpoint(net::ip::address_v4::loopback(), port_));
    return socket;
  }
  // Sends a ping and reads until its reply or the end: true for the reply.
  static bool ping(tcp::socket& socket) {
    error_code ec;
    net::write(socket, net::buffer(kPing), ec);
    std::string reply;
    while (http1_replies(reply).empty() && !ec) {
      char buffer[512];
      std::size_t n = socket.read_some(net::buffer(buffer), ec);
      reply.append(buffer, n);
    }
    return http1_replies(reply).size() == 1 && http1_replies(reply)[0].body == expected_digest();
  }

  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::uint16_t port_ = 0;
  net::io_context client_context_;
};

TEST_P(ListenerTest, ANewClientIsServedAtOnceWithTheCapFilledByIdleConnections) {
  // The cap filled with connections that never sent a request (a connection
  // that completed one within the last few seconds would be spared).
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (std::size_t i = 0; i < kCap; ++i) idle.push_back(connect());
  // Accepted and counted, on whichever worker (a bounded wait).
  for (int i = 0; i < 10000 && registry_->size() < kCap; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(registry_->size(), kCap);
  // A new client is served at once; one idle connection is closed for it, and
  // the others still serve.
  auto fresh = connect();
  ASSERT_TRUE(ping(*fresh));
  std::size_t served = 0;
  for (auto& socket : idle) served += ping(*socket);
  EXPECT_EQ(served, kCap - 1);
}

#if !defined(_WIN32)
TEST_P(ListenerTest, WithoutDescriptorsTheWaitingConnectionIsShedAndAcceptingGoesOn) {
  // The process's descriptors are all taken but one, which the client's own
  // socket takes: the listener cannot accept its connection, closes it with
  // its reserve descriptor's place, and serves the next client once
  // descriptors are free again.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own for its checks";
#endif
  auto warm = connect();  // the client's reactor, which needs descriptors of its own
  ASSERT_TRUE(ping(*warm));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ::close(taken.back());
  taken.pop_back();
  auto shed = connect();
  timeval wait{10, 0};  // a listener that paused instead fails the test, rather than hanging it
  ::setsockopt(shed->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  error_code ec;
  net::write(*shed, net::buffer(kPing), ec);
  char byte;
  shed->read_some(net::buffer(&byte, 1), ec);  // the listener's close, or its reset
  bool closed = ec == net::error::eof || ec == net::error::connection_reset;
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(closed) << ec.message();
  auto next = connect();
  EXPECT_TRUE(ping(*next));
}
#endif

INSTANTIATE_TEST_SUITE_P(Workers, ListenerTest,
                         testing::Values(ListenerSetup{1, false}, ListenerSetup{2, false}, ListenerSetup{2, true}));

}  // namespace
}  // namespace orvane::hub
