/*
 * Turns the address found in the environment into a connected datagram socket for messages to the
 * service manager. The address is parsed before a descriptor exists, so a bad one fails with code
 * 0 and nothing to close, while a failed socket() or connect() reports its errno. The resulting
 * object alone owns the descriptor.
 */
#include "service/posix/host_notify.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "service/hub/os/os.hpp"

namespace orvane::posix {

namespace {
Failure<HostError> host_failure(int code, std::string reason) { return Failure<HostError>{HostError{code, std::move(reason)}}; }
}  // namespace

Result<NotifyAddress, HostError> parse_notify_address(const char* value) {
  std::string_view text = value != nullptr ? value : "";
  if (text.empty()) {
    return host_failure(0, std::string(kNotifySocketVariable) +
                               " is not set: the service must be started by its service manager");
  }
  if (text.front() != '/' && text.front() != '@') {
    return host_failure(0, std::string(kNotifySocketVariable) + " is not a Unix socket path or abstract name: " +
                               std::string(text));
  }
  NotifyAddress result;
  result.address.sun_family = AF_UNIX;
  // A path must leave room for its terminating NUL, an abstract name may fill the field: of
  // Linux's 108 bytes, they may use 107 and 108.
  if (text.size() > sizeof result.address.sun_path - (text.front() == '/' ? 1 : 0)) {
    return host_failure(0, std::string(kNotifySocketVariable) + " is too long for a Unix socket address: " +
                               std::string(text));
  }
  // Copies no terminator: a path's NUL comes from the zero-initialized address.
  std::memcpy(result.address.sun_path, text.data(), text.size());
  // An abstract name starts with a NUL byte and is as long as it is written; a
  // path ends with its terminating NUL.
  if (text.front() == '@') result.address.sun_path[0] = '\0';
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() +
                                         (text.front() == '/' ? 1 : 0));
  return result;
}

Result<NotifySocket, HostError> NotifySocket::from_environment() {
  return connect_to(std::getenv(kNotifySocketVariable));
}

Result<NotifySocket, HostError> NotifySocket::connect_to(const char* value) {
  auto address = parse_notify_address(value);
  if (!address) return Failure<HostError>{address.error()};
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return host_failure(errno, "cannot create a socket for the service manager's notifications");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
    // Saved first, because close() may overwrite errno.
    int code = errno;
    ::close(fd);
    // The value cannot be null here, since parse_notify_address() has refused that.
    return host_failure(code, std::string("cannot connect to the service manager's notification socket ") + value);
  }
  return NotifySocket(fd);
}

// The -1 left behind keeps the source's destructor from closing the descriptor.
NotifySocket::NotifySocket(NotifySocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> NotifySocket::send(std::string_view message) const {
  // A datagram is sent whole or not at all, so no partial send needs resuming.
  ssize_t sent = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
  if (sent < 0) return fail(os::last_error());
  return {};
}

}  // namespace orvane::posix
