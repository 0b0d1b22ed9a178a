#include "service/hub/http/session.hpp"

#include <memory>

namespace orvane::hub {

namespace session_detail {

std::array<char, kReadChunk>& thread_read_buffer() {
  // Made by the first read that needs it, and left uninitialised: as a
  // thread_local array it would be zeroed at the start of every thread (the
  // waiting main thread and the pool threads too), 64 KiB each kept resident.
  thread_local std::unique_ptr<std::array<char, kReadChunk>> buffer;
  if (!buffer) buffer.reset(new std::array<char, kReadChunk>);
  return *buffer;
}

std::string& thread_write_buffer() {
  thread_local std::string buffer;
  return buffer;
}

}  // namespace session_detail

namespace {

// The connection's socket as this file's own type: the session's members are
// then this file's alone, and the compiler inlines them as freely as it would
// a class of its own here (each request runs through several of them).
struct SocketTransport : ConnectionSocket {
  explicit SocketTransport(ConnectionSocket&& socket) : ConnectionSocket(std::move(socket)) {}
};

}  // namespace

void start_session(ConnectionSocket&& socket, const RouteTable& table, BlockingPool& blocking, BlockingPool& starts,
                   std::shared_ptr<ConnectionRegistry> registry, std::shared_ptr<const os::ConnectionOwner> owner) {
  std::make_shared<Session<SocketTransport>>(SocketTransport(std::move(socket)), table, blocking, starts,
                                             std::move(registry), std::move(owner))
      ->start();
}

}  // namespace orvane::hub
