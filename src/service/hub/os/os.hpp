// The operating-system services that the control server needs: error texts, the
// fatal path, the processor count and the listening socket. One implementation per
// platform (src/service/windows, src/service/posix), chosen by the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/result.hpp"

namespace orvane::os {

// The calling thread's last system error (GetLastError, or errno).
OsError last_error();

// The last socket error (WSAGetLastError, or errno).
OsError last_socket_error();

// The system's message text for an error code, with trailing white space removed
// (FormatMessageW from the system table, default language; strerror elsewhere).
std::string system_message(int code);

// "<system message> (os error <code>)": how an operating-system failure reads
// wherever one reaches a client or standard error.
inline std::string describe(OsError error) {
  return system_message(error.code) + " (os error " + std::to_string(error.code) + ")";
}

// Ends the whole process at once, without unwinding: writes one diagnostic line
// (hub::fatal_diagnostic) naming the thread, the source location and the message
// to standard error, then
// fails fast (Windows: FAST_FAIL_FATAL_APP_EXIT, status 0xC0000409; elsewhere
// abort()). Used for errors that the design treats as unrecoverable.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// How the calling thread is named in a diagnostic (hub::fatal_diagnostic): its
// name natively, its id on Windows.
std::string current_thread_label();

// The number of logical processors as the system reports it; 0 reads as 1.
// Natively, the ones the process may run on.
unsigned logical_processor_count();

// A native socket handle: SOCKET on Windows, a descriptor elsewhere.
using NativeSocket = std::uintptr_t;

// Creates the control listener: an IPv4 stream socket that processes launched
// later do not inherit, bound to address:port (host byte order), listening with
// the given backlog, in non-blocking mode. On Windows no socket option is set
// on it (neither address reuse nor exclusive use). Natively four are, each said
// why where it is set: SO_REUSEADDR (a restart binds a port that closed
// connections hold in TIME_WAIT, as Windows does without it), TCP_DEFER_ACCEPT
// (a connection is handed over once its first bytes are in), TCP_INQ (reads
// tell what is left to read; see read_socket) and TCP_NODELAY (inherited by
// accepted connections).
Result<NativeSocket> open_listener(std::uint32_t address, std::uint16_t port, int backlog);

// `count` listeners as open_listener makes them, on the same address and port,
// one for each I/O worker: natively a SO_REUSEPORT group, over which the
// system spreads new connections (a port that anything listens on already
// fails as for one listener, and only processes of the service's own user
// could join the group). Windows has no such sharing: only a count of 1.
Result<std::vector<NativeSocket>> open_listener_group(std::uint32_t address, std::uint16_t port, int backlog,
                                                      unsigned count);

// Accepts one connection waiting on `listener`: a socket in non-blocking mode,
// Nagle's algorithm off, that processes launched later do not inherit, so
// managed children never hold a client connection open after the service has
// closed it. Fails with the accept's error; would-block when no connection is
// waiting.
Result<NativeSocket> accept_connection(NativeSocket listener);

void close_socket(NativeSocket socket);

// One non-blocking read from an accepted connection: `bytes` read (0 with no
// error: the end of the stream), or the read's `error` (would-block when
// nothing is waiting). `more` tells whether anything is left to read after it,
// bytes or the end of the stream; true where the system does not say. Native
// builds only, where accepted connections report it (the listener enables
// that for them).
struct SocketRead {
  std::size_t bytes = 0;
  int error = 0;
  bool more = true;
};
SocketRead read_socket(NativeSocket socket, void* data, std::size_t size);

// Who is at the other end of an accepted loopback connection: the local
// account that owns the client's socket and, where the system tells, its
// process. A connection whose owner cannot be found is `known == false`; all
// such connections count as one shared, unknown user wherever connections are
// shared out by user.
struct ConnectionOwner {
  bool known = false;
  // The account, as the system names it uniquely: natively the uid in decimal,
  // on Windows the user's SID in its string form ("S-1-5-21-...").
  std::string user;
  std::uint32_t process = 0;  // the client's process id; 0 when unknown
  std::string executable;     // that process's image path; empty when unknown
  // Natively the inode of the client's own socket, by which find_client_process
  // finds the process that holds it; 0 elsewhere.
  std::uint64_t client_socket = 0;
};

// Looks up the owner of the peer end of `socket`, an accepted connection from
// the loopback address. Never blocks on the client.
Result<ConnectionOwner> connection_owner(NativeSocket socket);

// Fills in the process (and its image) of a known owner whose lookup did not
// give one: natively a walk of the processes' descriptors for the client's
// socket, at most kClientProcessLookupsPerSecond walks a second in the whole
// service (more are left unknown), so that no flood of requests turns into a
// flood of walks. Windows: nothing to do, the TCP table names the process.
inline constexpr unsigned kClientProcessLookupsPerSecond = 20;
void find_client_process(ConnectionOwner& owner);

// Whether connection_owner costs about what the accept itself does (natively
// one question to the kernel about one socket: every connection is looked up)
// or grows with the connections open (Windows reads the whole TCP table: only
// connections accepted once the cap is half full are looked up).
bool connection_owner_is_cheap();

// Raises the process's soft limit of open descriptors to its hard limit and
// returns the limit then in force; 0 where the system sets no such limit
// (Windows, whose sockets are handles without a per-process count).
std::size_t raise_descriptor_limit();

// True when the runtime's I/O driver can wait for a listening socket to become
// readable (epoll natively), so each worker accepts from a listener of its own
// (open_listener_group); false where it cannot (Windows' completion ports
// report no readiness of a listener), so that a thread must wait for it.
bool runtime_waits_for_listener();

}  // namespace orvane::os
