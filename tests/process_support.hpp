// Test support for process supervision: where the demo program is, which
// children of the test process are running, temporary files, and waiting for
// the log buffer to show a child's output.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "service/hub/supervision/log_buffer.hpp"
#include "service/hub/supervision/verification.hpp"
#include "service/hub/supervision/process_slot.hpp"

namespace orvane::test {

// The built demo program, as this platform names it (a Linux path is reached
// through drive Z: under Wine).
inline std::string demo_path() {
  std::string path = ORVANE_DEMO_PATH;
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') {
    std::replace(path.begin(), path.end(), '/', '\\');
    path = "Z:" + path;
  }
#endif
  return path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes a program file: `bytes`, executable by its owner.
inline void write_program(const std::filesystem::path& path, std::string_view bytes) {
  write_file(path, bytes);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      dir_ = base / ("orvane-test-" + std::to_string(process_id()) + "-" + std::to_string(counter++));
      if (std::filesystem::create_directory(dir_)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }
  const std::filesystem::path& path() const { return dir_; }

  static int process_id() {
#ifdef _WIN32
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(getpid());
#endif
  }

 private:
  std::filesystem::path dir_;
};

#ifndef _WIN32
// A /proc file's text, or "" when it cannot be read. Reading fails with ESRCH
// when its process ends after the open; an ifstream would throw out of that
// (libstdc++'s underflow turns a read error into an exception).
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      text.clear();
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}
#endif

// The process ids of this process's children that are running (natively not
// counting children that have ended and wait to be reaped).
inline std::vector<int> running_children() {
  std::vector<int> pids;
#ifdef _WIN32
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != self) continue;
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (h == nullptr) continue;
    if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) pids.push_back(static_cast<int>(entry.th32ProcessID));
    CloseHandle(h);
  }
  CloseHandle(snapshot);
#else
  int self = getpid();
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string stat = read_proc_file(std::string("/proc/") + e->d_name + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 4 > stat.size()) continue;
      char state = stat[close + 2];
      int parent = std::atoi(stat.c_str() + close + 4);
      if (parent == self && state != 'Z' && state != 'X') pids.push_back(std::atoi(e->d_name));
    }
    closedir(d);
  }
#endif
  std::sort(pids.begin(), pids.end());
  return pids;
}

// A pipe and a socket that a child would inherit if the launch let it inherit
// everything inheritable (natively: descriptors without close-on-exec).
class InheritableHandles {
 public:
  InheritableHandles() {
#ifdef _WIN32
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    CreatePipe(&pipe_read_, &pipe_write_, &inherit, 0);
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);  // inheritable by default
    SetHandleInformation(reinterpret_cast<HANDLE>(socket_), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
#else
    [[maybe_unused]] int r = ::pipe(pipe_);
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
  }
  ~InheritableHandles() {
#ifdef _WIN32
    CloseHandle(pipe_read_);
    CloseHandle(pipe_write_);
    closesocket(socket_);
#else
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    ::close(socket_);
#endif
  }
  bool valid() const {
#ifdef _WIN32
    return pipe_read_ != nullptr && socket_ != INVALID_SOCKET;
#else
    return pipe_[0] >= 0 && socket_ >= 0;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE pipe_read_ = nullptr, pipe_write_ = nullptr;
  SOCKET socket_ = INVALID_SOCKET;
#else
  int pipe_[2] = {-1, -1};
  int socket_ = -1;
#endif
};

// The buffer's messages, oldest first (each entry without its line feed).
inline std::vector<std::string> messages(const std::string& collected) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < collected.size()) {
    std::size_t end = collected.find('\n', at);
    out.push_back(collected.substr(at, end - at));
    at = end + 2;  // the entry's line feed, then the separator
  }
  return out;
}

// Polls `log` until `done(messages)` holds or ten seconds pass; returns the
// messages seen last.
template <class Done>
std::vector<std::string> wait_for_log(const hub::LogBuffer& log, Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto seen = messages(*log.collect());
    if (done(seen) || std::chrono::steady_clock::now() > deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits for a message equal to `text` and tells whether it came.
inline bool wait_for_message(const hub::LogBuffer& log, std::string_view text) {
  auto seen = wait_for_log(log, [&](const auto& m) { return std::find(m.begin(), m.end(), text) != m.end(); });
  return std::find(seen.begin(), seen.end(), text) != seen.end();
}

// Waits for a message starting with `prefix` that follows the message `after`
// and returns its rest ("" if none came).
inline std::string wait_for_prefixed(const hub::LogBuffer& log, std::string_view after, std::string_view prefix) {
  auto find = [&](const std::vector<std::string>& m) -> const std::string* {
    auto at = std::find(m.begin(), m.end(), after);
    if (at == m.end()) return nullptr;
    auto hit = std::find_if(at + 1, m.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    return hit == m.end() ? nullptr : &*hit;
  };
  auto seen = wait_for_log(log, [&](const auto& m) { return find(m) != nullptr; });
  const std::string* hit = find(seen);
  return hit ? hit->substr(prefix.size()) : std::string();
}

}  // namespace orvane::test

namespace orvane::test {

// The hashing gate of tests that verify files outside a service's supervision.
inline hub::HashGate& hashing_gate() {
  static hub::HashGate gate(hub::hashing_slots());
  return gate;
}

}  // namespace orvane::test

namespace orvane::hub {

// The digest of the whole file at `path` (opened, read and closed again); the
// error of a failed open or read otherwise.
inline Result<std::string> file_digest_hex(std::string_view path) {
  auto file = os::ProgramFile::open(path);
  if (!file) return fail(file.error());
  return file_digest_hex(*file);
}

// A refusal in a test's message: the text the client reads.
inline std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.message; }

}  // namespace orvane::hub

namespace orvane::os {

// A launch failure in a test's message: its text, as a client would read it.
inline std::ostream& operator<<(std::ostream& out, const LaunchFailure& failure) {
  return out << hub::launch_failure_text(failure);
}

}  // namespace orvane::os
