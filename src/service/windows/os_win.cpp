// Win32 implementation of the control server's OS services (service/hub/os/os.hpp).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "service/hub/fatal.hpp"
#include "service/hub/os/os.hpp"
#include "service/windows/text.hpp"

namespace orvane::os {

OsError last_error() { return OsError{static_cast<int>(GetLastError())}; }
OsError last_socket_error() { return OsError{WSAGetLastError()}; }

std::string system_message(int code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) message = windows::to_utf8(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == '\r' ||
                              message.back() == '\n'))
    message.pop_back();
  return message;
}

std::string current_thread_label() { return std::to_string(GetCurrentThreadId()); }

void fatal(std::string_view message, std::source_location where) {
  std::string line = hub::fatal_diagnostic(current_thread_label(), message, where) + "\n";
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  // __fastfail(FAST_FAIL_FATAL_APP_EXIT): MinGW declares no __fastfail, so raise
  // the fail-fast interrupt directly. The process ends with 0xC0000409.
  asm volatile("int $0x29" : : "c"(7) : "memory");
  __builtin_unreachable();
}

unsigned logical_processor_count() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors == 0 ? 1u : static_cast<unsigned>(info.dwNumberOfProcessors);
}

namespace {
// Winsock must be started before the first socket call; once per process.
void ensure_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
// Switches `s` to non-blocking mode; on failure closes it and yields the error.
Result<NativeSocket> non_blocking_or_closed(SOCKET s) {
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    OsError e = last_socket_error();
    closesocket(s);
    return fail(e);
  }
  return static_cast<NativeSocket>(s);
}

}  // namespace

Result<NativeSocket> open_listener(std::uint32_t address, std::uint16_t port, int backlog) {
  ensure_winsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(last_socket_error());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(s, backlog) != 0) {
    OsError e = last_socket_error();
    closesocket(s);
    return fail(e);
  }
  return non_blocking_or_closed(s);
}

Result<std::vector<NativeSocket>> open_listener_group(std::uint32_t address, std::uint16_t port, int backlog,
                                                      unsigned count) {
  // Windows has no port sharing that spreads connections: one listener, which
  // stays exclusive.
  if (count != 1) return fail(OsError{WSAEOPNOTSUPP});
  auto listener = open_listener(address, port, backlog);
  if (!listener) return fail(listener.error());
  return std::vector<NativeSocket>{*listener};
}

Result<NativeSocket> accept_connection(NativeSocket listener) {
  SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return fail(last_socket_error());
  // The listener was created with WSA_FLAG_NO_HANDLE_INHERIT, which Windows
  // passes on to accepted sockets; Wine does not, so the flag is cleared on the
  // accepted handle itself.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Nagle's algorithm off, on each accepted socket: Windows documents no
  // inheritance of TCP_NODELAY from the listener. A failure only costs latency.
  BOOL no_delay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
  // Accepted sockets take the listener's non-blocking mode on Windows; set it
  // explicitly all the same, since the session's reads rely on it.
  return non_blocking_or_closed(s);
}

void close_socket(NativeSocket socket) { closesocket(static_cast<SOCKET>(socket)); }

bool runtime_waits_for_listener() { return false; }

namespace {

// The user of `process`'s token as a SID string, and its image path; empty
// where the process cannot be opened (it has ended, or is protected).
void describe_process(DWORD pid, ConnectionOwner& owner) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return;
  wchar_t path[32768];
  DWORD length = static_cast<DWORD>(std::size(path));
  if (QueryFullProcessImageNameW(process, 0, path, &length))
    owner.executable = windows::to_utf8(std::wstring_view(path, length));
  HANDLE token = nullptr;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    wchar_t* sid = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      owner.user = windows::to_utf8(sid);
      owner.known = true;
      LocalFree(sid);
    }
    CloseHandle(token);
  }
  CloseHandle(process);
}

}  // namespace

// The system's TCP table, searched for the connection whose local end is our
// peer and whose remote end is us: the client's own end, and the process that
// owns it; then that process's token user. The table lists every TCP
// connection of the machine, so a lookup costs in proportion to their number
//.
Result<ConnectionOwner> connection_owner(NativeSocket socket) {
  auto s = static_cast<SOCKET>(socket);
  sockaddr_in local{}, peer{};
  int local_length = sizeof local, peer_length = sizeof peer;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
    return fail(last_socket_error());
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return ConnectionOwner{};
  std::vector<unsigned char> table;
  DWORD size = 0, rc = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between the call that sizes it and the one that fills it.
  for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    table.resize(size + 16 * sizeof(MIB_TCPROW_OWNER_PID));
    size = static_cast<DWORD>(table.size());
    rc = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) return fail(OsError{static_cast<int>(rc)});
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  ConnectionOwner owner;
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    // Ports are in network order, in the low 16 bits.
    if (row.dwLocalAddr == peer.sin_addr.s_addr && (row.dwLocalPort & 0xFFFF) == peer.sin_port &&
        row.dwRemoteAddr == local.sin_addr.s_addr && (row.dwRemotePort & 0xFFFF) == local.sin_port) {
      owner.process = row.dwOwningPid;
      break;
    }
  }
  if (owner.process != 0) describe_process(owner.process, owner);
  return owner;
}

void find_client_process(ConnectionOwner&) {}  // the TCP table gave the process with the owner

bool connection_owner_is_cheap() { return false; }

std::size_t raise_descriptor_limit() { return 0; }

}  // namespace orvane::os
