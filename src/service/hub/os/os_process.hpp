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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A directory of the service's own that holds a private copy of a program
// (Windows); removed with what it holds when released. Removing fails while the
// copy still runs; remove_leftover_copies() removes such leftovers. Natively the
// copy is a sealed memfd and this stays empty. Move-only.
class PrivateDirectory {
 public:
  PrivateDirectory() = default;
  explicit PrivateDirectory(std::string path) : path_(std::move(path)) {}
  PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateDirectory& operator=(PrivateDirectory&& other) noexcept {
    if (this != &other) {
      reset();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ~PrivateDirectory() { reset(); }

  bool empty() const { return path_.empty(); }
  const std::string& path() const { return path_; }
  void reset();  // removes the directory and its files, if any

 private:
  std::string path_;
};

// Natively: a watch for writes to one open file, an inotify instance and the
// watch's id in it. Releasing it removes the watch and keeps the instance for
// the next file: closing an instance waits for the kernel to retire it, up to
// milliseconds on the reply path of every start. Never valid on Windows.
// Move-only.
class ContentWatch {
 public:
  ContentWatch() = default;
  ContentWatch(NativeHandle queue, int id) : queue_(queue), id_(id) {}
  ContentWatch(ContentWatch&& other) noexcept
      : queue_(std::exchange(other.queue_, kNoHandle)), id_(std::exchange(other.id_, -1)) {}
  ContentWatch& operator=(ContentWatch&& other) noexcept {
    if (this != &other) {
      reset();
      queue_ = std::exchange(other.queue_, kNoHandle);
      id_ = std::exchange(other.id_, -1);
    }
    return *this;
  }
  ~ContentWatch() { reset(); }

  bool valid() const { return queue_ != kNoHandle; }
  NativeHandle queue() const { return queue_; }
  int id() const { return id_; }
  void reset();

 private:
  NativeHandle queue_ = kNoHandle;
  int id_ = -1;
};

// Where the launch takes the program's image from. A client may name a copy of
// the pinned program that it placed in a directory of its own, beside libraries
// (and on Windows manifests) that the program would load from there with the
// service's rights; so a program runs in place only from a directory that only
// administrators and the system can write, and otherwise from a private copy.
enum class ImageSource {
  in_place,      // the verified file itself
  private_copy,  // a copy written from the very bytes that were hashed
};

// A private copy that has been launched, kept for later launches of the same
// program: writing a copy costs a page of memory (natively) or of disk (Windows)
// for every page of the program and, on Windows, a directory of its own, on
// every start from a directory others can write. Only a copy of bytes that
// hashed to the digest it is kept under is kept, and nobody can change it:
// natively a sealed memfd, on Windows a file in the service's own directory,
// held open with read sharing only, whose identity and stamp every launch
// checks again. The service keeps one, the last one launched; an earlier one
// goes when it is replaced and no file about to run from it holds it.
struct KeptCopy {
  std::string pinned_digest;   // what its bytes hash to, as the launch's caller verified
  std::string name;            // the file name of the program it was copied from
  PrivateDirectory directory;  // Windows: the directory that holds it (removed after `image` has closed)
  OwnedHandle image;           // natively the sealed memfd, read-only; Windows the copy, read sharing only
  FileStamp stamp;             // Windows: the copy's stamp when it was held
};

// A file opened to be verified and, when it passes, launched from the same open
// file or from a private copy of the bytes read. Only a regular file on a local
// volume is opened at all: a client path that names a device, a pipe, a network
// share or an alternate stream fails before anything is opened.
// Windows: opened with read sharing only, so no Windows program can write,
// rename or delete it while this object lives (and a file that someone else
// holds open for writing cannot be opened at all). Elsewhere: the path is opened
// without access (O_PATH), its type checked, then the file reopened for reading
// through that descriptor; the launch executes it directly, with a watch on its
// content.
class VerifiedFile {
 public:
  // Opens the existing file at `path` (UTF-8) for reading. A path holding a NUL
  // character, and anything but a regular file on a local volume, fail without
  // being read. Decides the image source from the file's directory and, for a
  // private copy, prepares it; a failure to prepare the copy is kept and reported
  // by the launch.
  //
  // `pinned_digest`, when given, is the digest the caller launches the file
  // under: it launches it only once the bytes read hash to that digest. A copy
  // launched so is kept (one at a time, see KeptCopy), and a later file opened
  // under the same digest with the same file name runs from that copy instead
  // of a new one, and is read without being copied: bytes that hash to the
  // digest are the kept copy's bytes. Without it every copy is a new one.
  static Result<VerifiedFile> open(std::string_view path, std::string_view pinned_digest = {});

  // Reads up to buffer.size() bytes from the current position; 0 at the end. With
  // a private copy, the bytes read are appended to the copy before they are
  // returned, so the copy holds exactly what the caller hashed.
  Result<std::size_t> read(std::span<unsigned char> buffer);

  // The file's final path, every link resolved (UTF-8; Windows "C:\dir\x.exe").
  const std::string& path() const { return path_; }
  NativeHandle native() const { return handle_.get(); }
  const FileStamp& stamp() const { return stamp_; }
  ImageSource source() const {
    return copy_.has_value() || kept_ ? ImageSource::private_copy : ImageSource::in_place;
  }
  // Natively: reports writes to the open file since it was opened; absent
  // where the system gave none, and on Windows.
  const ContentWatch& content_watch() const { return watch_; }

  // The private copy being written while the file is read.
  // (`directory` first: it is removed after the handle has closed.)
  struct Copy {
    PrivateDirectory directory;  // Windows: the fresh directory that holds it
    OwnedHandle handle;          // natively a memfd; Windows the copy's file, open for writing
    std::string path;            // Windows: the copy's path (UTF-8); natively empty
    std::vector<unsigned char> staged;  // read but not yet written
    std::string failure;         // why it cannot be launched (the first failure); empty: none
  };
  std::optional<Copy>& copy() { return copy_; }
  // The kept copy this file runs from instead of a copy of its own, if any.
  const std::shared_ptr<const KeptCopy>& kept_copy() const { return kept_; }
  // The digest given at the open; empty when none was.
  const std::string& pinned_digest() const { return pinned_digest_; }

 private:
  VerifiedFile(OwnedHandle handle, std::string path, FileStamp stamp, ContentWatch watch, std::optional<Copy> copy,
               std::string pinned_digest, std::shared_ptr<const KeptCopy> kept)
      : handle_(std::move(handle)),
        path_(std::move(path)),
        stamp_(stamp),
        watch_(std::move(watch)),
        copy_(std::move(copy)),
        pinned_digest_(std::move(pinned_digest)),
        kept_(std::move(kept)) {}
  OwnedHandle handle_;
  std::string path_;
  FileStamp stamp_;
  ContentWatch watch_;
  std::optional<Copy> copy_;
  std::string pinned_digest_;
  std::shared_ptr<const KeptCopy> kept_;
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
  // `image`, natively the sealed memfd of a private copy that is not kept (one
  // opened under no digest), is held until the reader is released: the copy's
  // memory is then freed by whoever reads the stream to its end (the capture
  // thread), not by the stop that ends the child, which would otherwise wait
  // for the copy's pages to be freed. A kept copy is held by the keeper.
  explicit PipeReader(OwnedHandle handle, OwnedHandle image = {})
      : handle_(std::move(handle)), image_(std::move(image)) {}

  // Reads what the pipe has, up to buffer.size() bytes, blocking until at least
  // one byte arrives. 0 when the stream has ended: every writer has closed its end
  // (a broken pipe is the end too). Interrupted reads are retried.
  Result<std::size_t> read(std::span<char> buffer);

  bool valid() const { return handle_.valid(); }

 private:
  OwnedHandle handle_;
  OwnedHandle image_;
};

// A launched child process: a Windows process handle (with the child's main
// thread), or a process id that has not been waited for, and the directory of
// its private copy, if any. Releasing it neither ends nor waits for the process;
// the private directory is removed then (so release it after the wait). Move-only.
class Process {
 public:
  Process() = default;
  Process(NativeHandle handle_or_pid, OwnedHandle main_thread, PrivateDirectory image_directory = {})
      : handle_or_pid_(handle_or_pid), main_thread_(std::move(main_thread)), image_directory_(std::move(image_directory)) {}
  Process(Process&& other) noexcept
      : handle_or_pid_(std::exchange(other.handle_or_pid_, kNoHandle)),
        main_thread_(std::move(other.main_thread_)),
        image_directory_(std::move(other.image_directory_)) {}
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      release();
      handle_or_pid_ = std::exchange(other.handle_or_pid_, kNoHandle);
      main_thread_ = std::move(other.main_thread_);
      image_directory_ = std::move(other.image_directory_);
    }
    return *this;
  }
  ~Process() { release(); }

  bool valid() const { return handle_or_pid_ != kNoHandle; }
  NativeHandle native() const { return handle_or_pid_; }

  // Ends the process with exit code 1 (elsewhere: SIGKILL). May fail for a
  // process that has already ended.
  Result<void> terminate();
  // Waits without a time limit for the process to end and returns its exit code
  // (natively 128 + the signal's number for a child ended by a signal, as shells
  // report it). Natively the process id is then freed.
  Result<int> wait();

 private:
  // Closes the process handle (natively nothing to close), then removes the
  // private directory.
  void release();
  NativeHandle handle_or_pid_ = kNoHandle;  // Windows: the process handle (owned); elsewhere: the process id
  OwnedHandle main_thread_;  // Windows: the child's main thread; unused elsewhere
  PrivateDirectory image_directory_;
};

// A child just launched and the service's end of its standard error.
struct LaunchedChild {
  Process process;
  PipeReader error_reader;
};

// Launches `file` with exactly one argument, `arg` (UTF-8, no NUL), standard
// input and output the service's own, standard error a new pipe whose read end
// is returned, and the service's environment and working directory. The child
// inherits those three handles and nothing else. Its argv[0] is the path of the
// image launched: the file's final path in place; for a private copy the copy's
// path on Windows and the file's name alone natively (a memfd has no path).
//
// The program run is the open file itself or its private copy, and a file found
// changed since its open is killed before it runs; kFileChangedText is then the
// failure.
// Windows: the process is created suspended from the final path of the held
// handle (no junction, link or mount point left to retarget), the file identity
// of its image is compared with the held file's, and the held file's stamp with
// the one taken at the open; it is resumed only when both match. A private copy
// is closed for writing, opened again with read sharing only and launched the
// same way; its directory moves into the returned Process, unless the copy is
// kept (see VerifiedFile::open), which also holds the directory. The child's image
// loads prefer System32 and refuse remote and low-integrity images.
// A kept copy runs as a new copy would, and is checked alike; one whose launch
// fails (found changed, or for any other reason) is no longer kept.
// Elsewhere: the descriptor (or the sealed memfd of the copy) is executed
// (fexecve); the child stops, traced, right after the exec (from which on the
// system refuses writers), and goes on only if no write to the file has
// happened since its open (see the platform file for the rule).
//
// On failure nothing runs and the failure's text is returned: the system's
// message and " (os error N)", or a fixed text for a failure found before the
// system is asked.
Result<LaunchedChild, std::string> launch(VerifiedFile& file, std::string_view arg);

// Removes what earlier runs of the service left of private copies (a copy still
// running when the service ended). Called once when the service starts.
// Natively nothing is ever left, and this does nothing: a copy is a memfd, which
// ends with the last process that holds it.
void remove_leftover_copies();

// The text of a launch refused because the file changed after its verification.
inline constexpr std::string_view kFileChangedText = "the program file changed after it was verified";

}  // namespace orvane::os
