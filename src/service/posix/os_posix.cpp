// POSIX implementation of the control server's OS services (service/hub/os/os.hpp).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/fatal.hpp"
#include "service/hub/os/os.hpp"
#include "service/posix/retry.hpp"

namespace orvane::os {

OsError last_error() { return OsError{errno}; }
OsError last_socket_error() { return OsError{errno}; }

std::string system_message(int code) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string message = text ? text : "";
  while (!message.empty() && std::strchr(" \t\r\n", message.back())) message.pop_back();
  return message;
}

std::string current_thread_label() {
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::string("'") + (name[0] ? name : "<unnamed>") + "'";
}

void fatal(std::string_view message, std::source_location where) {
  std::string line = hub::fatal_diagnostic(current_thread_label(), message, where) + "\n";
  // One write, so the line is not interleaved with another thread's output.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

// The processors this process may run on: a service confined to some of the
// machine's processors (an affinity mask, a cpuset) gets as many workers as it
// can run at once. More workers than that only take turns on one processor,
// and a request caught in a preempted worker waits out the other's time slice.
unsigned logical_processor_count() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

namespace {

// An IPv4 stream socket bound to address:port, not yet listening. `group`
// lets it share the port with the other sockets of the listener group.
Result<int> bound_socket(std::uint32_t address, std::uint16_t port, bool group) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_socket_error());
  // Linux refuses to bind a port that closed connections still hold in
  // TIME_WAIT unless SO_REUSEADDR is set; Windows binds such a port without any
  // option. Setting it here gives the native host the same restart behaviour
  // (it never lets two listeners share the port: that takes SO_REUSEPORT).
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The kernel spreads new connections over the sockets of a SO_REUSEPORT
  // group, each worker's own. Only sockets of processes with the same
  // effective user can join a group, so no other local user can bind the port
  // beside the service and take a share of its connections.
  if (group) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    OsError e = last_socket_error();
    ::close(fd);
    return fail(e);
  }
  return fd;
}

// Makes a bound socket the control listener: listening, its options set, non-blocking.
Result<NativeSocket> listening(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) {
    OsError e = last_socket_error();
    ::close(fd);
    return fail(e);
  }
  // A connection is handed over once its first bytes have arrived (or after a
  // second without any): the worker that accepts it then finds the request
  // waiting, instead of waking once for the connection and again for its
  // request. Clients see no difference; HTTP clients speak first.
  int defer_seconds = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  // Reads on the accepted connections (which inherit the option) report what
  // is left to read after them, a pending end of stream included, so the
  // server knows when a socket is drained without one more read to find out.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
  // Accepted connections inherit Nagle's algorithm off too: no system call per
  // connection for it. A failure only costs latency.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    OsError e = last_socket_error();
    ::close(fd);
    return fail(e);
  }
  return static_cast<NativeSocket>(fd);
}

}  // namespace

Result<NativeSocket> open_listener(std::uint32_t address, std::uint16_t port, int backlog) {
  auto fd = bound_socket(address, port, false);
  if (!fd) return fail(fd.error());
  return listening(*fd, backlog);
}

Result<std::vector<NativeSocket>> open_listener_group(std::uint32_t address, std::uint16_t port, int backlog,
                                                      unsigned count) {
  std::vector<NativeSocket> group;
  auto close_group = [&] {
    for (NativeSocket s : group) close_socket(s);
  };
  if (count <= 1) {
    auto one = open_listener(address, port, backlog);
    if (!one) return fail(one.error());
    group.push_back(*one);
    return group;
  }
  // The port is bound first by a socket that shares it with nothing, so that a
  // port anything listens on already (another instance of the service too,
  // which would otherwise join the group) fails here as a single listener's
  // would; it is let go just before the group binds it.
  auto alone = bound_socket(address, port, false);
  if (!alone) return fail(alone.error());
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (::getsockname(*alone, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    OsError e = last_socket_error();
    ::close(*alone);
    return fail(e);
  }
  ::close(*alone);
  port = ntohs(sa.sin_port);  // the one chosen, when `port` was 0
  while (group.size() < count) {
    auto fd = bound_socket(address, port, true);
    auto listener = fd ? listening(*fd, backlog) : Result<NativeSocket>(fail(fd.error()));
    if (!listener) {
      close_group();
      return fail(listener.error());
    }
    group.push_back(*listener);
  }
  return group;
}

Result<NativeSocket> accept_connection(NativeSocket listener) {
  // Both flags in the one call: no fcntl or ioctl per connection afterwards.
  int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return fail(last_socket_error());
  return static_cast<NativeSocket>(fd);
}

void close_socket(NativeSocket socket) { ::close(static_cast<int>(socket)); }

// The kernel's socket table, asked for the one socket whose source is our
// peer and whose destination is us: the client's own end of the loopback
// connection, and the uid that created it. The kernel answers while the
// request is sent, so the read after it never waits. The client's process is
// not looked up: only a walk of every process's descriptors finds it.
Result<ConnectionOwner> connection_owner(NativeSocket socket) {
  int fd = static_cast<int>(socket);
  sockaddr_storage local{}, peer{};
  socklen_t local_length = sizeof local, peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
    return fail(last_socket_error());
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The client's end: its source is our peer, its destination us.
  auto client = [&request](std::uint16_t from_port, std::uint16_t to_port, const void* from, const void* to,
                           std::size_t size) {
    request.id.idiag_sport = from_port;
    request.id.idiag_dport = to_port;
    std::memcpy(request.id.idiag_src, from, size);
    std::memcpy(request.id.idiag_dst, to, size);
  };
  if (local.ss_family == AF_INET && peer.ss_family == AF_INET) {
    auto& us = reinterpret_cast<const sockaddr_in&>(local);
    auto& them = reinterpret_cast<const sockaddr_in&>(peer);
    client(them.sin_port, us.sin_port, &them.sin_addr, &us.sin_addr, sizeof us.sin_addr);
  } else if (local.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
    auto& us = reinterpret_cast<const sockaddr_in6&>(local);
    auto& them = reinterpret_cast<const sockaddr_in6&>(peer);
    client(them.sin6_port, us.sin6_port, &them.sin6_addr, &us.sin6_addr, sizeof us.sin6_addr);
  } else {
    return ConnectionOwner{};
  }
  // A socket of its own for each lookup: a kept one would be a descriptor the
  // service holds for good, and lookups are made only near the cap.
  int diag = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return fail(last_socket_error());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char reply[512];
  ssize_t n = ::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (n >= 0) {
    do n = ::recv(diag, reply, sizeof reply, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
  }
  OsError error = last_socket_error();
  ::close(diag);
  if (n < 0) return fail(error);
  auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) return fail(OsError{EPROTO});
  if (header->nlmsg_type == NLMSG_ERROR) {
    auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    return fail(OsError{error->error < 0 ? -error->error : EPROTO});
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return fail(OsError{EPROTO});
  auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  ConnectionOwner owner;
  owner.known = true;
  owner.user = std::to_string(found->idiag_uid);
  owner.client_socket = found->idiag_inode;
  return owner;
}

namespace {

// Whether another walk of the processes may be made this second.
bool take_process_walk() {
  static std::atomic<std::int64_t> second{0};
  static std::atomic<unsigned> taken{0};
  std::int64_t now = ::time(nullptr);
  std::int64_t seen = second.load(std::memory_order_relaxed);
  if (seen != now && second.compare_exchange_strong(seen, now, std::memory_order_relaxed))
    taken.store(0, std::memory_order_relaxed);
  return taken.fetch_add(1, std::memory_order_relaxed) < kClientProcessLookupsPerSecond;
}

// The entries a walk reads at most: enough for thousands of processes' usual
// descriptors, and a bound on what one walk costs whatever runs.
constexpr std::size_t kProcessWalkEntries = 1 << 18;

}  // namespace

// /proc/<pid>/fd/<n> of the process holding the socket reads "socket:[inode]".
void find_client_process(ConnectionOwner& owner) {
  if (!owner.known || owner.process != 0 || owner.client_socket == 0 || !take_process_walk()) return;
  const std::string wanted = "socket:[" + std::to_string(owner.client_socket) + "]";
  std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
  if (!processes) return;
  std::size_t budget = kProcessWalkEntries;
  char link[64];
  while (const dirent* process = ::readdir(processes.get())) {
    if (process->d_name[0] < '1' || process->d_name[0] > '9') continue;
    std::string fds = std::string("/proc/") + process->d_name + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(fds.c_str()), ::closedir);
    if (!entries) continue;
    while (const dirent* entry = ::readdir(entries.get())) {
      if (budget-- == 0) return;
      if (entry->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(::dirfd(entries.get()), entry->d_name, link, sizeof link);
      if (n <= 0 || static_cast<std::size_t>(n) != wanted.size() || wanted.compare(0, wanted.size(), link, n) != 0)
        continue;
      owner.process = static_cast<std::uint32_t>(std::strtoul(process->d_name, nullptr, 10));
      std::string exe = std::string("/proc/") + process->d_name + "/exe";
      std::string image(4096, '\0');
      ssize_t length = ::readlink(exe.c_str(), image.data(), image.size());
      if (length > 0) owner.executable.assign(image.data(), static_cast<std::size_t>(length));
      return;
    }
  }
}

bool connection_owner_is_cheap() { return true; }

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

SocketRead read_socket(NativeSocket socket, void* data, std::size_t size) {
  iovec part{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t n = retry_on_eintr([&] {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    return ::recvmsg(static_cast<int>(socket), &message, 0);
  });
  if (n < 0) return SocketRead{0, errno, true};
  SocketRead read{static_cast<std::size_t>(n), 0, true};
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      read.more = left != 0;  // the end of the stream counts as something left
    }
  }
  return read;
}

bool runtime_waits_for_listener() { return true; }

}  // namespace orvane::os
