// The service manager's notification protocol on Linux: the manager names a
// datagram socket in NOTIFY_SOCKET, and the service sends "READY=1" to it once it
// runs (where the Windows build reports SERVICE_RUNNING).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "service/host.hpp"
#include "service/hub/result.hpp"

namespace orvane::posix {

// The environment variable that carries the notification socket's address.
inline constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";

// A Unix socket address: a path ("/run/…") or an abstract name ("@…").
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// Reads NOTIFY_SOCKET's value. A missing or empty value, a relative path, an
// unsupported address family or a name too long for a Unix address fails with a
// reason that names it.
Result<NotifyAddress, HostError> parse_notify_address(const char* value);

// A datagram socket connected to the service manager's notification socket.
class NotifySocket {
 public:
  // Reads NOTIFY_SOCKET from the environment and connects to it.
  static Result<NotifySocket, HostError> from_environment();
  static Result<NotifySocket, HostError> connect_to(const char* value);

  NotifySocket(NotifySocket&& other) noexcept;
  NotifySocket& operator=(NotifySocket&&) = delete;
  ~NotifySocket();

  // Sends one notification datagram, e.g. "READY=1".
  Result<void> send(std::string_view message) const;

 private:
  explicit NotifySocket(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace orvane::posix
