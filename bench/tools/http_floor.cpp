// http_floor: the least an HTTP/1 server can do per request on this machine,
// the floor the benchmark sets under its HTTP/1 rows. One thread, one epoll
// set; per request one recv and one send of a fixed, valid reply (a new
// connection is read at once after its accept, before it joins the set); no
// parsing, no timers, no buffers kept. What any real server spends above
// this is its own work: parsing, routing, bookkeeping.
//
//   http_floor PORT CLOSE_PORT BODY
//
// Connections on PORT stay open (keep-alive); on CLOSE_PORT each is closed
// right after its reply, which then says "Connection: close" (a client that
// asks for a new connection per request, or speaks HTTP/1.0). A request is
// assumed to arrive whole in one recv, as the benchmark's generators send it.
// Runs until killed.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::uint64_t kListener = 1ull << 32;  // epoll data: a listening socket
constexpr std::uint64_t kClosing = 1ull << 33;   // epoll data: a connection of CLOSE_PORT

int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4096) != 0) {
    std::perror("http_floor: listen");
    std::exit(1);
  }
  return fd;
}

std::string reply(const std::string& body, bool closing) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + (closing ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

enum class Next { wait, closed };

// One recv and, when it brought a request, one send of the reply. The
// connection is closed when its peer has, on an error, or after the reply on
// CLOSE_PORT (closing leaves the epoll set with the last descriptor).
Next answer(int fd, bool closing, const std::string& reply) {
  char request[4096];
  const ssize_t got = recv(fd, request, sizeof request, 0);
  if (got < 0 && errno == EAGAIN) return Next::wait;
  // A reply the connection's end follows is corked (MSG_MORE): the close
  // sends it with the FIN, one segment instead of two.
  const int flags = MSG_NOSIGNAL | (closing ? MSG_MORE : 0);
  if (got <= 0 || send(fd, reply.data(), reply.size(), flags) != static_cast<ssize_t>(reply.size()) || closing) {
    close(fd);
    return Next::closed;
  }
  return Next::wait;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: http_floor PORT CLOSE_PORT BODY\n");
    return 2;
  }
  const std::string kept = reply(argv[3], false), closed = reply(argv[3], true);
  const int epoll = epoll_create1(0);
  for (std::uint64_t closing : {std::uint64_t{0}, kClosing}) {
    const int fd = listen_on(std::atoi(argv[closing ? 2 : 1]));
    epoll_event event{EPOLLIN, {.u64 = kListener | closing | static_cast<std::uint32_t>(fd)}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
  }
  epoll_event events[256];
  for (;;) {
    const int ready = epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t data = events[i].data.u64;
      const int fd = static_cast<int>(static_cast<std::uint32_t>(data));
      const bool closing = data & kClosing;
      if (data & kListener) {
        // Every connection that is waiting. On loopback its request has
        // mostly arrived by now: it is answered at once, and a connection
        // joins the set only to wait for its next request (or its first).
        for (int connection; (connection = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          if (answer(connection, closing, closing ? closed : kept) == Next::wait) {
            epoll_event event{EPOLLIN, {.u64 = (data & kClosing) | static_cast<std::uint32_t>(connection)}};
            epoll_ctl(epoll, EPOLL_CTL_ADD, connection, &event);
          }
        }
        continue;
      }
      answer(fd, closing, closing ? closed : kept);
    }
  }
}
