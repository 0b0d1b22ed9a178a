// start_baseline: what the service's start and stop cost when the same work is
// done directly, by a program that does nothing else. The benchmark sets its
// figures beside the service's.
//
//   start_baseline PROGRAM ROUNDS [ARG]
//
// A start hashes PROGRAM (SHA-256 over reads of 4096 bytes, with the library
// the service uses: OpenSSL's EVP natively, CNG on Windows) and launches it with
// ARG as its one argument and its standard error on a pipe that a thread of its
// own reads; a stop terminates the child and waits for it. Each round times:
//   - a start with no child running,
//   - a start that replaces that child (it is terminated and waited for first),
//   - a stop of the child that start launched, right after its start,
//   - a stop of a child that has run for kSettle (started untimed): what a
//     user's stop meets, a program past its own start-up;
// then ROUNDS hashes alone, in one thread with no child running: the bound that
// a start's hash, with reads of that size, cannot beat.
//
// Prints one JSON object: PROGRAM's digest and, for each step, its time in
// every round in microseconds. Exits 1 with a message on standard error when
// a step fails. The children inherit standard output: run it with standard
// output on a file, not on a pipe that a reader waits on for its end.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "service/hub/result.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

using orvane::Failure;
using orvane::Result;
using Clock = std::chrono::steady_clock;

// "what: the system's reason".
Failure<std::string> failure(const char* what);

// A launched child: what ending it needs.
struct Child;

// The SHA-256 of the file at `path`, read in pieces of 4096 bytes, as hex.
Result<std::string, std::string> hash_file(const std::string& path);
// Launches `path` with `arg`, its standard error on a pipe read until its end
// by a detached thread.
Result<Child, std::string> launch(const std::string& path, const std::string& arg);
// Terminates the child and waits for it.
Result<void, std::string> end(Child& child);

constexpr std::size_t kReadSize = 4096;
// How long a child runs before the settled stop: well past a program's own
// start-up (under Wine about 25 ms of loading after the launch returns).
constexpr std::chrono::milliseconds kSettle{100};

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

#ifdef _WIN32

Failure<std::string> failure(const char* what) {
  return Failure<std::string>{std::string(what) + ": error " + std::to_string(GetLastError())};
}

std::wstring wide(const std::string& text) {
  std::wstring out(static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.pop_back();  // the terminator
  return out;
}

struct Child {
  HANDLE process = nullptr;
};

Result<std::string, std::string> hash_file(const std::string& path) {
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failure("open");
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::array<unsigned char, 32> digest{};
  bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
            BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  std::array<unsigned char, kReadSize> buffer{};
  DWORD got = 0;
  while (ok && (ok = ReadFile(file, buffer.data(), kReadSize, &got, nullptr) != 0) && got > 0)
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, buffer.data(), got, 0));
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  CloseHandle(file);
  if (!ok) return failure("hash");
  return to_hex(digest.data(), digest.size());
}

Result<Child, std::string> launch(const std::string& path, const std::string& arg) {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return failure("pipe");
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  std::wstring program = wide(path);
  std::wstring command_line = L"\"" + program + L"\" \"" + wide(arg) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = write_end;
  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &startup, &info);
  auto created_failure = failure("launch");
  CloseHandle(write_end);
  if (!created) {
    CloseHandle(read_end);
    return created_failure;
  }
  CloseHandle(info.hThread);
  std::thread([read_end] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr)) {
    }
    CloseHandle(read_end);
  }).detach();
  return Child{info.hProcess};
}

Result<void, std::string> end(Child& child) {
  bool ok = TerminateProcess(child.process, 1) && WaitForSingleObject(child.process, INFINITE) == WAIT_OBJECT_0;
  auto ended = failure("terminate");
  CloseHandle(child.process);
  child.process = nullptr;
  if (!ok) return ended;
  return {};
}

#else

Failure<std::string> failure(const char* what) {
  return Failure<std::string>{std::string(what) + ": " + std::strerror(errno)};
}

struct Child {
  pid_t pid = -1;
};

Result<std::string, std::string> hash_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure("open");
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  std::array<unsigned char, kReadSize> buffer{};
  for (ssize_t got; ok && (got = ::read(fd, buffer.data(), kReadSize)) != 0;)
    ok = got > 0 ? EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got)) == 1 : errno == EINTR;
  ok = ok && EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  auto hashed = failure("hash");
  EVP_MD_CTX_free(context);
  ::close(fd);
  if (!ok) return hashed;
  return to_hex(digest.data(), length);
}

Result<Child, std::string> launch(const std::string& path, const std::string& arg) {
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return failure("pipe");
  // dup2 onto standard error clears close-on-exec there only.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, error_pipe[1], STDERR_FILENO);
  std::string program = path, argument = arg;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int e = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(error_pipe[1]);
  if (e != 0) {
    ::close(error_pipe[0]);
    errno = e;
    return failure("launch");
  }
  int read_end = error_pipe[0];
  std::thread([read_end] {
    char buffer[4096];
    for (;;) {
      ssize_t got = ::read(read_end, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::close(read_end);
  }).detach();
  return Child{pid};
}

Result<void, std::string> end(Child& child) {
  if (::kill(child.pid, SIGKILL) != 0) return failure("terminate");
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return failure("wait");
  }
  child.pid = -1;
  return {};
}

#endif

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "start_baseline: %s\n", what.c_str());
  std::exit(1);
}

// Every step's time in every round, by the step's name.
using Timings = std::map<std::string, std::vector<double>>;

// A start: the previous child, when there is one, ends first; then the hash
// and the launch. Each part is timed, and the whole under `name`.
Child timed_start(Timings& t, const std::string& name, Child* previous, const std::string& path,
                  const std::string& arg, const std::string& digest) {
  auto t0 = Clock::now();
  if (previous != nullptr) {
    auto step = Clock::now();
    if (auto ended = end(*previous); !ended) die(ended.error());
    t[name + "_end"].push_back(micros_since(step));
  }
  auto step = Clock::now();
  auto hashed = hash_file(path);
  if (!hashed) die(hashed.error());
  if (*hashed != digest) die("the digest changed between rounds");
  t[name + "_hash"].push_back(micros_since(step));
  step = Clock::now();
  auto child = launch(path, arg);
  if (!child) die(child.error());
  t[name + "_launch"].push_back(micros_since(step));
  t[name].push_back(micros_since(t0));
  return *child;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: start_baseline PROGRAM ROUNDS [ARG]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int rounds = std::atoi(argv[2]);
  const std::string arg = argc > 3 ? argv[3] : "";
  if (rounds < 1) die("ROUNDS must be positive");

  auto first = hash_file(path);  // also brings the file into the page cache
  if (!first) die(first.error());
  const std::string digest = *first;

  Timings t;
  for (int i = 0; i < rounds; ++i) {
    Child held = timed_start(t, "empty", nullptr, path, arg, digest);
    Child replacement = timed_start(t, "replace", &held, path, arg, digest);
    auto t0 = Clock::now();
    if (auto ended = end(replacement); !ended) die(ended.error());
    t["stop"].push_back(micros_since(t0));

    auto settled = launch(path, arg);
    if (!settled) die(settled.error());
    std::this_thread::sleep_for(kSettle);
    t0 = Clock::now();
    if (auto ended = end(*settled); !ended) die(ended.error());
    t["stop_settled"].push_back(micros_since(t0));
  }
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto hashed = hash_file(path);
    if (!hashed) die(hashed.error());
    t["hash_alone"].push_back(micros_since(t0));
  }

  std::printf("{\"digest\": \"%s\"", digest.c_str());
  for (const auto& [name, values] : t) {
    std::printf(", \"%s\": [", name.c_str());
    for (std::size_t i = 0; i < values.size(); ++i) std::printf("%s%.1f", i ? ", " : "", values[i]);
    std::printf("]");
  }
  std::printf("}\n");
  return 0;
}
