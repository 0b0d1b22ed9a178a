// The draining read: what one read through the OS layer tells the reactor, on a
// real loopback connection accepted from the OS layer's listener (which sets
// TCP_INQ, so reads report what is left), and the read operation driven by
// Asio's reactor on such a connection; and what the listeners are set up with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/http/asio_detail.hpp"

namespace orvane::hub {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

// A connected pair on 127.0.0.1: `client` a plain descriptor, `server` the
// connection as the OS layer accepts it (non-blocking).
struct Connection {
  Connection() {
    auto listener = os::open_listener(0x7F000001u, 0, 4);
    EXPECT_TRUE(listener);
    listen_fd = static_cast<int>(*listener);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Connection() {
    if (client >= 0) ::close(client);
    if (server) os::close_socket(*server);
    ::close(listen_fd);
  }

  // The listener hands a connection over once its first bytes are in
  // (TCP_DEFER_ACCEPT), so this is called after the client has sent.
  os::NativeSocket accept() {
    for (int tries = 0; !server && tries < 5000; ++tries) {
      auto accepted = os::accept_connection(static_cast<os::NativeSocket>(listen_fd));
      if (accepted) server = *accepted;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(server);
    return server.value_or(0);
  }

  void send(const std::string& bytes) { EXPECT_EQ(::send(client, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  void end() { ::shutdown(client, SHUT_WR); }
  // Closing with SO_LINGER at zero sends a reset instead of an end of stream.
  void reset() {
    linger off{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(client);
    client = -1;
  }

  int listen_fd = -1;
  int client = -1;
  std::optional<os::NativeSocket> server;
};

// Waits until the server side has something to read, the end of the stream or
// an error: on loopback, what the client did before is then all there.
void settle(os::NativeSocket server) {
  pollfd ready{static_cast<int>(server), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 5000), 1);
}

TEST(DrainingRead, WhatEachReadTellsTheReactor) {
  struct Read {
    std::size_t buffer;
    std::size_t bytes;    // read
    error_code error;     // what the read completes with
    ReadProgress progress;
  };
  struct Case {
    const char* name;
    std::string sent;
    bool then_end, then_reset;
    std::vector<Read> reads;
  } cases[] = {
      {"a read that leaves bytes behind, then one that takes the rest",
       std::string(1000, 'a'), false, false,
       {{256, 256, {}, ReadProgress::More}, {1024, 744, {}, ReadProgress::Drained}, {256, 0, {}, ReadProgress::Retry}}},
      {"a read that fills the buffer with exactly what was waiting", std::string(256, 'a'), false, false,
       {{256, 256, {}, ReadProgress::Drained}}},
      {"the end of the stream behind the bytes counts as more", "request", true, false,
       {{256, 7, {}, ReadProgress::More}, {256, 0, net::error::eof, ReadProgress::Drained}}},
  };
  for (const Case& c : cases) {
    Connection connection;
    connection.send(c.sent);
    if (c.then_end) connection.end();
    os::NativeSocket server = connection.accept();
    settle(server);
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      const Read& expected = c.reads[i];
      std::vector<char> buffer(expected.buffer);
      os::SocketRead read = os::read_socket(server, buffer.data(), buffer.size());
      error_code ec;
      ReadProgress progress = read_progress(read, ec);
      EXPECT_EQ(progress, expected.progress) << c.name << ", read " << i;
      if (progress == ReadProgress::Retry) continue;
      EXPECT_EQ(read.bytes, expected.bytes) << c.name << ", read " << i;
      EXPECT_EQ(ec, expected.error) << c.name << ", read " << i << ": " << ec.message();
    }
  }
}

TEST(DrainingRead, AResetCompletesTheReadWithItsError) {
  Connection connection;
  connection.send("x");
  os::NativeSocket server = connection.accept();
  char byte;
  ASSERT_EQ(os::read_socket(server, &byte, 1).bytes, 1u);
  connection.reset();
  settle(server);
  error_code ec;
  char buffer[16];
  EXPECT_EQ(read_progress(os::read_socket(server, buffer, sizeof buffer), ec), ReadProgress::Drained);
  EXPECT_EQ(ec, net::error::connection_reset) << ec.message();
}

// What the listener sets once, every accepted connection has without a system
// call of its own.
TEST(ControlListener, AcceptedConnectionsHaveNaglesAlgorithmOff) {
  Connection connection;
  connection.send("x");
  int on = 0;
  socklen_t length = sizeof on;
  ASSERT_EQ(::getsockopt(static_cast<int>(connection.accept()), IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
  EXPECT_EQ(on, 1);
}

// The workers' listeners share their port with one another only: a port that
// anything listens on already, a group of another server included, is refused
// as for one listener.
TEST(ControlListener, AGroupSharesItsPortWithNothingElse) {
  auto port_of = [](os::NativeSocket s) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  };
  auto group = os::open_listener_group(0x7F000001u, 0, 4, 3);
  ASSERT_TRUE(group);
  ASSERT_EQ(group->size(), 3u);
  std::uint16_t port = port_of(group->front());
  for (os::NativeSocket s : *group) EXPECT_EQ(port_of(s), port);
  auto single = os::open_listener(0x7F000001u, 0, 4);
  ASSERT_TRUE(single);
  struct Case {
    const char* name;
    std::uint16_t port;
    unsigned count;
  } cases[] = {
      {"a second group on a group's port", port, 2},
      {"a single listener on a group's port", port, 1},
      {"a group on a single listener's port", port_of(*single), 2},
  };
  for (const Case& c : cases) {
    auto again = os::open_listener_group(0x7F000001u, c.port, 4, c.count);
    EXPECT_FALSE(again) << c.name;
    if (!again) EXPECT_EQ(again.error().code, EADDRINUSE) << c.name;
    else for (os::NativeSocket s : *again) os::close_socket(s);
  }
  for (os::NativeSocket s : *group) os::close_socket(s);
  os::close_socket(*single);
}

// The operation under the reactor: each completion is waited for with a bound,
// so that a read the reactor never completes fails the test instead of hanging.
class DrainingReadOnTheReactor : public testing::Test {
 protected:
  struct Completion {
    error_code ec;
    std::size_t bytes = 0;
  };

  void adopt(os::NativeSocket native) {
    error_code ec;
    socket_.adopt(native, ec);
    ASSERT_FALSE(ec) << ec.message();
    connection_.server.reset();  // the socket owns it now
  }

  std::optional<Completion> read() {
    std::optional<Completion> completion;
    start_read(completion);
    context_.run_for(std::chrono::seconds(5));
    return completion;
  }

  // A read that is waiting when the client sends `bytes` (and then ends its
  // side, if `then_end`). It waits for certain, whatever the machine's load:
  // the bytes are sent only once the read has been started and every handler
  // that was ready has run, which completes a read that did not wait.
  std::optional<Completion> read_sent_meanwhile(const std::string& bytes, bool then_end) {
    std::optional<Completion> completion;
    start_read(completion);
    context_.poll();
    EXPECT_FALSE(completion) << "the read completed before the bytes were sent: it did not wait";
    if (completion) return completion;
    connection_.send(bytes);
    if (then_end) connection_.end();
    context_.run_for(std::chrono::seconds(5));
    return completion;
  }

  void start_read(std::optional<Completion>& completion) {
    socket_.async_read_available(net::buffer(buffer_), false, [&completion](const error_code& ec, std::size_t n) {
      completion = Completion{ec, n};
    });
    context_.restart();
  }

  Connection connection_;
  net::io_context context_;
  ConnectionSocket socket_{context_.get_executor()};
  std::array<char, 256> buffer_;
};

TEST_F(DrainingReadOnTheReactor, ADrainedSocketWakesForLaterBytes) {
  connection_.send("GET /ping");
  adopt(connection_.accept());
  auto first = read();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buffer_.data(), first->bytes), "GET /ping");
  // The socket was reported drained: the next read waits for an event.
  auto second = read_sent_meanwhile(" HTTP/1.1\r\n\r\n", false);
  ASSERT_TRUE(second) << "the read after a drained socket never completed";
  EXPECT_FALSE(second->ec);
  EXPECT_EQ(std::string(buffer_.data(), second->bytes), " HTTP/1.1\r\n\r\n");
}

// The reads that go on with a round: one that leaves bytes behind lets the
// next read take them at once; one that drains the socket has the next read
// wait for the bytes that come later, and wake for them.
TEST_F(DrainingReadOnTheReactor, ReadsWithoutWaitingLeaveTheNextReadAwake) {
  connection_.send(std::string(300, 'a'));
  adopt(connection_.accept());
  settle(socket_.native_handle());
  auto first = read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, 256u);
  error_code ec;
  char some[10];
  EXPECT_EQ(socket_.read_waiting(net::buffer(some), ec), 10u);
  EXPECT_FALSE(ec) << ec.message();
  auto rest = read();
  ASSERT_TRUE(rest) << "the read after a read that left bytes never completed";
  EXPECT_EQ(rest->bytes, 34u);
  connection_.send("bc");
  settle(socket_.native_handle());
  EXPECT_EQ(socket_.read_waiting(net::buffer(some), ec), 2u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(socket_.read_waiting(net::buffer(some), ec), 0u);
  EXPECT_EQ(ec, net::error::would_block);
  auto later = read_sent_meanwhile("later", false);
  ASSERT_TRUE(later) << "the read after a drained socket never completed";
  EXPECT_EQ(std::string(buffer_.data(), later->bytes), "later");
}

TEST_F(DrainingReadOnTheReactor, AnEndOfStreamThatCameWithTheBytesIsNotWaitedFor) {
  // A client that half-closes right after its request, while the server's read
  // waits: the end comes with the bytes and raises no event of its own after
  // the read that takes them.
  connection_.send("GET /ping");
  adopt(connection_.accept());
  ASSERT_TRUE(read());
  auto rest = read_sent_meanwhile(" HTTP/1.1\r\n\r\n", true);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->bytes, 13u);
  auto end = read();
  ASSERT_TRUE(end) << "the read after the bytes never completed";
  EXPECT_EQ(end->ec, net::error::eof);
}

}  // namespace
}  // namespace orvane::hub
