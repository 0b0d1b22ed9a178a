// The operating-system services that process supervision needs: the file that is
// verified and then launched, SHA-256, launching the managed child with its
// standard error on a pipe, ending it, and reading that pipe. One implementation
// per platform (src/service/windows/os_process_win.cpp,
// src/service/posix/os_process_posix.cpp), chosen by the build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "service/hub/result.hpp"

namespace orvane::os {

// A native handle value: a HANDLE on Windows, a descriptor or process id elsewhere.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// Owns one native handle (Windows HANDLE, or a descriptor elsewhere) and closes it
// when released. Move-only.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(NativeHandle handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  ~OwnedHandle() { reset(); }

  bool valid() const { return handle_ != kNoHandle; }
  NativeHandle get() const { return handle_; }
  NativeHandle release() {
    NativeHandle h = handle_;
    handle_ = kNoHandle;
    return h;
  }
  void reset();

 private:
  NativeHandle handle_ = kNoHandle;
};

// What the file looked like when it was opened for verification: the launch
// compares it with the file as it is then (Windows: the change and write times
// of the file's basic information).
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t modified_sec = 0, modified_nsec = 0;
  std::int64_t changed_sec = 0, changed_nsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A file opened to be verified and, when it passes, launched from the same open
// file. Windows: opened with read sharing only, so no Windows program can write,
// rename or delete it while this object lives (and a file that someone else
// holds open for writing cannot be opened at all). Elsewhere: a read-only
// descriptor that the launch executes directly, with a watch on its content.
class VerifiedFile {
 public:
  // Opens the existing file at `path` (UTF-8) for reading. A path holding a NUL
  // character, and anything but a regular file, fail without being read.
  static Result<VerifiedFile> open(std::string_view path);

  // Reads up to buffer.size() bytes from the current position; 0 at the end.
  Result<std::size_t> read(std::span<unsigned char> buffer);

  const std::string& path() const { return path_; }
  NativeHandle native() const { return handle_.get(); }
  const FileStamp& stamp() const { return stamp_; }
  // Natively: an inotify descriptor that reports writes to the open file since
  // it was opened; absent where the system gave none, and on Windows.
  const OwnedHandle& content_watch() const { return watch_; }

 private:
  VerifiedFile(OwnedHandle handle, std::string path, FileStamp stamp, OwnedHandle watch = {})
      : handle_(std::move(handle)), path_(std::move(path)), stamp_(stamp), watch_(std::move(watch)) {}
  OwnedHandle handle_;
  std::string path_;
  FileStamp stamp_;
  OwnedHandle watch_;
};

// An incremental SHA-256 computation (Windows CNG, or OpenSSL's libcrypto).
class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;

  static Result<Sha256> create();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Result<void> update(std::span<const unsigned char> bytes);
  // Ends the computation; the object takes no more input afterwards.
  Result<Digest> finish();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The read end of a child's standard error pipe. Windows: the service's end of an
// overlapped named pipe, read with ReadFileEx and an alertable wait. Elsewhere: a
// pipe descriptor. Move-only; closing it leaves the pipe without a reader.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(OwnedHandle handle) : handle_(std::move(handle)) {}

  // Reads what the pipe has, up to buffer.size() bytes, blocking until at least
  // one byte arrives. 0 when the stream has ended: every writer has closed its end
  // (a broken pipe is the end too). Interrupted reads are retried.
  Result<std::size_t> read(std::span<char> buffer);

  bool valid() const { return handle_.valid(); }

 private:
  OwnedHandle handle_;
};

// A launched child process: a Windows process handle (with the child's main
// thread), or a process id that has not been waited for. Releasing it neither
// ends nor waits for the process. Move-only.
class Process {
 public:
  Process() = default;
  Process(NativeHandle id, OwnedHandle main_thread) : id_(id), main_thread_(std::move(main_thread)) {}
  Process(Process&& other) noexcept : id_(std::exchange(other.id_, kNoHandle)), main_thread_(std::move(other.main_thread_)) {}
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      release();
      id_ = std::exchange(other.id_, kNoHandle);
      main_thread_ = std::move(other.main_thread_);
    }
    return *this;
  }
  ~Process() { release(); }

  bool valid() const { return id_ != kNoHandle; }
  NativeHandle native() const { return id_; }

  // Ends the process with exit code 1 (elsewhere: SIGKILL). May fail for a
  // process that has already ended.
  Result<void> terminate();
  // Waits without a time limit for the process to end and returns its exit code
  // (natively 128 + the signal's number for a child ended by a signal, as shells
  // report it). Natively the process id is then freed.
  Result<int> wait();

 private:
  void release();  // closes the process handle; natively nothing to close
  NativeHandle id_ = kNoHandle;
  OwnedHandle main_thread_;  // Windows: the child's main thread; unused elsewhere
};

// A child just launched and the service's end of its standard error.
struct LaunchedChild {
  Process process;
  PipeReader error_reader;
};

// Launches `file` with exactly one argument, `arg` (UTF-8, no NUL), standard
// input and output the service's own, standard error a new pipe whose read end
// is returned, and the service's environment and working directory. The child
// inherits those three handles and nothing else.
//
// The program run is the open file itself, and a file found changed since its
// open is killed before it runs; kFileChangedText is then the failure.
// Windows: the process is created suspended from the final path of the held
// handle (no junction, link or mount point left to retarget), the file identity
// of its image is compared with the held file's, and the held file's stamp with
// the one taken at the open; it is resumed only when both match.
// Elsewhere: the descriptor is executed (fexecve); the child stops, traced,
// right after the exec (from which on the system refuses writers), and goes on
// only if no write to the file has happened since its open (see the platform
// file for the rule).
//
// On failure nothing runs and the failure's text is returned: the system's
// message and " (os error N)", or a fixed text for a failure found before the
// system is asked.
Result<LaunchedChild, std::string> launch(const VerifiedFile& file, std::string_view arg);

// The text of a launch refused because the file changed after its verification.
inline constexpr std::string_view kFileChangedText = "the program file changed after it was verified";

}  // namespace orvane::os
