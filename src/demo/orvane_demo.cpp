// orvane_demo: the project's demo managed program. Its one argument is a small
// script that says what it writes to standard error and when it exits, so a
// person trying the service (and the tests) can make it behave as they need.
//
//   (no argument or empty)  greet, then write "tick N" once a second, forever
//   help                    write this list to standard error and exit
//   line:TEXT               write TEXT and a line feed to standard error
//   raw:TEXT                write TEXT to standard error, nothing added
//   out:TEXT                write TEXT and a line feed to standard output
//   lines:N:LEN             write N lines of LEN bytes each (line feed included),
//                           one write per line
//   bytes:N                 write N bytes of 'x' and no line feed
//   sleep:MS                sleep MS milliseconds
//   wait                    sleep until killed
//   exit:CODE               exit at once with CODE
//   crash                   abort
//   handles                 write "handles: N", N being how many pipes, sockets
//                           or files it inherited beyond its standard handles
//   pid                     write "pid: N", N being its process id
//   argv0                   write "argv0: " and the program's first argument
//   signals                 write "blocked: HEX caught: HEX", the signals it
//                           started with blocked and with a handler, as
//                           /proc/self/status shows them ("signals: none" on
//                           Windows)
//   load:NAME               load the library NAME as a plug-in would, by bare
//                           name (LoadLibraryW; natively dlopen, which looks in
//                           the program's own directory through its RUNPATH
//                           $ORIGIN), and write "loaded: NAME" or
//                           "not loaded: NAME"
//   echo:ANYTHING           write "argc=C arg=HEX" (the whole argument, hex
//                           encoded) and exit; the rest is not parsed
//
// On Windows the argument is taken from the UTF-16 command line (split by the
// CommandLineToArgvW rules) and read as UTF-8, so any character arrives intact.
//
// Steps are separated by ";". In TEXT, \n \r \t \\ \; and \xHH are escapes.
// After the last step the program exits with status 0.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

void write_fd(int which, std::string_view bytes) {
#ifdef _WIN32
  HANDLE h = GetStdHandle(which == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  while (!bytes.empty() && h != nullptr && h != INVALID_HANDLE_VALUE) {
    DWORD done = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr)) return;
    bytes.remove_prefix(done);
  }
#else
  while (!bytes.empty()) {
    ssize_t n = ::write(which, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
#endif
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        if (i + 2 < s.size()) {
          out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
          i += 2;
        }
        break;
      default: out += c; break;  // \\ and \; and anything else: the character itself
    }
  }
  return out;
}

// Splits at ";" not preceded by a backslash.
std::vector<std::string_view> split_steps(std::string_view script) {
  std::vector<std::string_view> steps;
  size_t start = 0;
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\\') {
      ++i;
    } else if (script[i] == ';') {
      steps.push_back(script.substr(start, i - start));
      start = i + 1;
    }
  }
  steps.push_back(script.substr(start));
  return steps;
}

#ifdef _WIN32
// Whether `h` is the handle that the system keeps on the current directory.
bool is_current_directory(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION mine{}, cwd{};
  if (!GetFileInformationByHandle(h, &mine) || !(mine.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  HANDLE dir = CreateFileW(L".", 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  bool same = GetFileInformationByHandle(dir, &cwd) && cwd.dwVolumeSerialNumber == mine.dwVolumeSerialNumber &&
              cwd.nFileIndexHigh == mine.nFileIndexHigh && cwd.nFileIndexLow == mine.nFileIndexLow;
  CloseHandle(dir);
  return same;
}
#endif

// "blocked: HEX caught: HEX" from the SigBlk and SigCgt lines of
// /proc/self/status: what the launch left the program with.
std::string signal_state() {
#ifdef _WIN32
  return "signals: none";
#else
  std::string blocked = "?", caught = "?";
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      std::string_view text(line);
      if (text.ends_with('\n')) text.remove_suffix(1);
      if (text.starts_with("SigBlk:\t")) blocked = text.substr(8);
      if (text.starts_with("SigCgt:\t")) caught = text.substr(8);
    }
    std::fclose(f);
  }
  return "blocked: " + blocked + " caught: " + caught;
#endif
}

int count_inherited_handles() {
  int count = 0;
#ifdef _WIN32
  HANDLE own[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                  GetStdHandle(STD_ERROR_HANDLE)};
  for (uintptr_t v = 4; v < 65536; v += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(v);
    DWORD flags = 0;
    if (!GetHandleInformation(h, &flags)) continue;
    if (h == own[0] || h == own[1] || h == own[2]) continue;
    DWORD type = GetFileType(h);
    if (type == FILE_TYPE_DISK && is_current_directory(h)) continue;  // every process holds one
    if (type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK) ++count;
  }
#else
  if (DIR* d = opendir("/proc/self/fd")) {
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != self) ++count;
    }
    closedir(d);
  }
#endif
  return count;
}

const char kUsage[] =
    "usage: orvane_demo [SCRIPT]\n"
    "  steps separated by ';': line:TEXT raw:TEXT out:TEXT lines:N:LEN bytes:N\n"
    "  sleep:MS wait exit:CODE crash handles pid argv0 signals load:NAME echo:ANYTHING help\n"
    "  no script: write a greeting, then \"tick N\" every second until stopped\n";

// The program's arguments as UTF-8.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; wide != nullptr && i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), len, nullptr, nullptr);
    out.push_back(std::move(text));
  }
  LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

// Loads `name` and keeps it loaded: true when it loaded.
bool load_library(const std::string& name) {
#ifdef _WIN32
  int len = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(len > 0 ? len : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), len);
  return LoadLibraryW(wide.c_str()) != nullptr;
#else
  return dlopen(name.c_str(), RTLD_NOW) != nullptr;
#endif
}

int process_id() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
  argc = static_cast<int>(args.size());
  std::string_view script = argc > 1 ? std::string_view(args[1]) : "";
  if (script.empty()) {
    write_fd(2, "orvane_demo started; writing a tick every second until stopped\n");
    for (unsigned long n = 1;; ++n) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      write_fd(2, "tick " + std::to_string(n) + "\n");
    }
  }
  if (script.starts_with("echo:")) {
    static const char hex[] = "0123456789abcdef";
    std::string line = "argc=" + std::to_string(argc) + " arg=";
    for (unsigned char c : script) {
      line += hex[c >> 4];
      line += hex[c & 15];
    }
    write_fd(2, line + "\n");
    return 0;
  }
  for (std::string_view step : split_steps(script)) {
    std::string_view word = step.substr(0, step.find(':'));
    std::string_view rest = word.size() < step.size() ? step.substr(word.size() + 1) : "";
    if (word == "line") {
      write_fd(2, unescape(rest) + "\n");
    } else if (word == "raw") {
      write_fd(2, unescape(rest));
    } else if (word == "out") {
      write_fd(1, unescape(rest) + "\n");
    } else if (word == "lines") {
      size_t colon = rest.find(':');
      long n = std::atol(std::string(rest.substr(0, colon)).c_str());
      long len = colon == std::string_view::npos ? 60 : std::atol(std::string(rest.substr(colon + 1)).c_str());
      if (len < 1) len = 1;
      std::string line(static_cast<size_t>(len - 1), 'x');
      line += '\n';
      for (long i = 0; i < n; ++i) write_fd(2, line);
    } else if (word == "bytes") {
      long n = std::atol(std::string(rest).c_str());
      std::string chunk(65536, 'x');
      for (long left = n; left > 0; left -= static_cast<long>(chunk.size()))
        write_fd(2, std::string_view(chunk).substr(0, static_cast<size_t>(std::min<long>(left, 65536))));
    } else if (word == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(std::string(rest).c_str())));
    } else if (word == "wait") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (word == "exit") {
      std::exit(std::atoi(std::string(rest).c_str()));
    } else if (word == "crash") {
      std::abort();
    } else if (word == "handles") {
      write_fd(2, "handles: " + std::to_string(count_inherited_handles()) + "\n");
    } else if (word == "pid") {
      write_fd(2, "pid: " + std::to_string(process_id()) + "\n");
    } else if (word == "argv0") {
      write_fd(2, "argv0: " + (args.empty() ? std::string() : args[0]) + "\n");
    } else if (word == "signals") {
      write_fd(2, signal_state() + "\n");
    } else if (word == "load") {
      std::string name(rest);
      write_fd(2, (load_library(name) ? "loaded: " : "not loaded: ") + name + "\n");
    } else if (word == "help") {
      write_fd(2, kUsage);
    } else {
      write_fd(2, "orvane_demo: unknown step '" + std::string(step) + "'\n");
      write_fd(2, kUsage);
      return 2;
    }
  }
  return 0;
}
