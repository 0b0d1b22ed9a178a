// The operating-system services that process supervision needs: the file that is
// verified and then launched, SHA-256, launching the managed child with its
// standard error on a pipe, ending it, and reading that pipe. The launch's flow
// is one for every platform (launch.cpp), over the primitives that each
// platform's OS layer gives it (launch_platform.hpp, implemented in
// src/service/windows/os_process_win.cpp and
// src/service/posix/os_process_posix.cpp, chosen by the build).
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

// The part of a launch object that only one platform has (a `Native` struct of
// the object's own), defined by that platform's OS layer and opaque everywhere
// else; null where the platform keeps nothing there. Move-only.
template <class T>
struct PlatformDeleter {
  void operator()(T* part) const;  // defined by each platform's OS layer
};
template <class T>
using PlatformPart = std::unique_ptr<T, PlatformDeleter<T>>;

// Why a launch did not happen. Nothing ran in every case.
enum class LaunchFailureKind {
  file_changed,           // the file, or its private copy, changed after it was verified
  copy_failed,            // the private copy could not be made, written or held; `error` says why
  copy_directory_unsafe,  // the directory private copies go in can be written by others (Windows)
  system_error,           // the system refused a step of the launch itself; `error` says why
  not_a_program,          // the file is no native executable (a script, a document): nothing can run it as it is
};
struct LaunchFailure {
  LaunchFailureKind kind = LaunchFailureKind::system_error;
  std::optional<OsError> error;  // the system's error, for copy_failed and system_error
  friend bool operator==(const LaunchFailure&, const LaunchFailure&) = default;

  static LaunchFailure changed() { return {LaunchFailureKind::file_changed, std::nullopt}; }
  static LaunchFailure copy(OsError e) { return {LaunchFailureKind::copy_failed, e}; }
  static LaunchFailure system(OsError e) { return {LaunchFailureKind::system_error, e}; }
  static LaunchFailure not_a_program() { return {LaunchFailureKind::not_a_program, std::nullopt}; }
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

// A private copy closed for writing and held to be launched: nobody, the
// service included, can change it any more. Natively a sealed memfd; on
// Windows a file in a fresh directory of the service's own (`native`: that
// directory, removed once `handle` has closed, and the copy's stamp when it
// was held, which every launch from it checks again). Move-only.
struct CopyImage {
  struct Native;
  PlatformPart<Native> native;  // declared first: released after `handle` has closed
  OwnedHandle handle;           // natively the sealed memfd, read-only; Windows the copy, read sharing only
};

// A private copy that has been launched, kept for later launches of the same
// program: writing a copy costs a page of memory (natively) or of disk (Windows)
// for every page of the program and, on Windows, a directory of its own, on
// every start from a directory others can write. Only a copy of bytes that
// hashed to the digest it is kept under is kept, nobody can change it (see
// CopyImage), and every launch from it checks it again as it checks a new
// copy. The service keeps one, the last one launched; an earlier one goes when
// it is replaced and no file about to run from it holds it.
struct KeptCopy {
  std::string pinned_digest;  // what its bytes hash to, as the launch's caller verified
  std::string name;           // the file name of the program it was copied from
  CopyImage image;
};

// A program file, opened to be verified and, when it passes, launched from the
// same open file or from a private copy of the bytes read. Only a regular file
// on a local volume is opened at all: a client path that names a device, a
// pipe, a network share or an alternate stream fails before anything is opened.
// Windows: opened with read sharing only, so no Windows program can write,
// rename or delete it while this object lives (and a file that someone else
// holds open for writing cannot be opened at all). Elsewhere: the path is opened
// without access (O_PATH), its type checked, then the file reopened for reading
// through that descriptor; the launch executes it directly, with a watch on its
// content (the platform's part of the object).
class ProgramFile {
 public:
  // Opens the existing file at `path` (UTF-8) for reading. A path holding a NUL
  // character, and anything but a regular file on a local volume, fail without
  // being read. Decides the image source from the file and its directory and,
  // for a private copy, prepares it; a failure to prepare the copy is kept and
  // reported by the launch.
  //
  // `pinned_digest`, when given, is the digest the caller launches the file
  // under: it launches it only once the bytes read hash to that digest. A copy
  // launched so is kept (one at a time, see KeptCopy), and a later file opened
  // under the same digest with the same file name runs from that copy instead
  // of a new one, and is read without being copied: bytes that hash to the
  // digest are the kept copy's bytes. Without it every copy is a new one.
  //
  // `pinned_size`, when given, is the only size the caller reads: a file of
  // another size opens, but is never considered for running in place.
  static Result<ProgramFile> open(std::string_view path, std::string_view pinned_digest = {},
                                  std::optional<std::int64_t> pinned_size = std::nullopt);

  // Reads up to buffer.size() bytes from the current position; 0 at the end. With
  // a private copy, the bytes read are appended to the copy before they are
  // returned, so the copy holds exactly what the caller hashed.
  Result<std::size_t> read(std::span<unsigned char> buffer);

  // The file's final path, every link resolved (UTF-8; Windows "C:\dir\x.exe"),
  // and the file name at its end.
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  NativeHandle native() const { return handle_.get(); }
  const FileStamp& stamp() const { return stamp_; }
  // Whether any local user may read the file (natively: others may read it and
  // search every folder of its final path; Windows: the Users group may read
  // it), so that its digest tells nobody anything they could not compute.
  bool readable_by_anyone() const { return readable_by_anyone_; }
  ImageSource source() const {
    return copy_.has_value() || kept_ ? ImageSource::private_copy : ImageSource::in_place;
  }

  // The private copy being written while the file is read.
  struct Copy {
    struct Native;
    PlatformPart<Native> native;           // Windows: its fresh directory and its path; released after `handle`
    OwnedHandle handle;                    // natively a memfd; Windows the copy's file, open for writing
    std::vector<unsigned char> staged;     // read but not yet written
    std::optional<LaunchFailure> failure;  // why it cannot be launched (the first failure)
  };
  std::optional<Copy>& copy() { return copy_; }
  // The kept copy this file runs from instead of a copy of its own, if any.
  const std::shared_ptr<const KeptCopy>& kept_copy() const { return kept_; }
  // The digest given at the open; empty when none was.
  const std::string& pinned_digest() const { return pinned_digest_; }

  // The platform's own part of the open file (natively: the content watch).
  struct Native;
  const Native* platform() const { return native_.get(); }

  // What the platform's open found (launch_platform.hpp).
  struct Opened {
    OwnedHandle handle;
    std::string path;  // the final path
    std::string name;  // the file name at its end
    FileStamp stamp;
    PlatformPart<Native> native;
    bool runs_in_place = false;  // nobody but the trusted accounts can change the file or its directory
    bool readable_by_anyone = false;
  };

 private:
  ProgramFile(Opened opened, std::optional<Copy> copy, std::string pinned_digest, std::shared_ptr<const KeptCopy> kept)
      : handle_(std::move(opened.handle)),
        path_(std::move(opened.path)),
        name_(std::move(opened.name)),
        stamp_(opened.stamp),
        readable_by_anyone_(opened.readable_by_anyone),
        native_(std::move(opened.native)),
        copy_(std::move(copy)),
        pinned_digest_(std::move(pinned_digest)),
        kept_(std::move(kept)) {}
  OwnedHandle handle_;
  std::string path_;
  std::string name_;
  FileStamp stamp_;
  bool readable_by_anyone_ = false;
  PlatformPart<Native> native_;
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
  explicit PipeReader(OwnedHandle handle) : handle_(std::move(handle)) {}

  // Reads what the pipe has, up to buffer.size() bytes, blocking until at least
  // one byte arrives. 0 when the stream has ended: every writer has closed its end
  // (a broken pipe is the end too). Interrupted reads are retried.
  Result<std::size_t> read(std::span<char> buffer);

  bool valid() const { return handle_.valid(); }

  // Holds `image`, the private copy the child runs from, until the reader is
  // released: natively the copy's memory is then freed by whoever reads the
  // stream to its end (the capture thread), not by the stop that ends the
  // child, which would otherwise wait for the copy's pages to be freed.
  void hold(CopyImage image) { image_ = std::move(image); }

 private:
  OwnedHandle handle_;
  CopyImage image_;
};

// A launched child process: a Windows process handle, or a process id that has
// not been waited for, and the platform's part (Windows: the child's main
// thread and the private copy it runs from, if any). Releasing it neither ends
// nor waits for the process; a private copy it holds is removed then (so
// release it after the wait). Move-only.
class Process {
 public:
  struct Native;
  Process() = default;
  explicit Process(NativeHandle handle_or_pid, PlatformPart<Native> native = {})
      : handle_or_pid_(handle_or_pid), native_(std::move(native)) {}
  Process(Process&& other) noexcept
      : handle_or_pid_(std::exchange(other.handle_or_pid_, kNoHandle)), native_(std::move(other.native_)) {}
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      release();
      handle_or_pid_ = std::exchange(other.handle_or_pid_, kNoHandle);
      native_ = std::move(other.native_);
    }
    return *this;
  }
  ~Process() { release(); }

  bool valid() const { return handle_or_pid_ != kNoHandle; }
  NativeHandle native() const { return handle_or_pid_; }
  Native* platform() { return native_.get(); }

  // Ends the process with exit code 1 (elsewhere: SIGKILL). May fail for a
  // process that has already ended.
  Result<void> terminate();
  // Waits without a time limit for the process to end and returns its exit code
  // (natively 128 + the signal's number for a child ended by a signal, as shells
  // report it). Natively the process id is then freed.
  Result<int> wait();

 private:
  // Closes the process handle (natively nothing to close), then releases the
  // platform's part.
  void release();
  NativeHandle handle_or_pid_ = kNoHandle;  // Windows: the process handle (owned); elsewhere: the process id
  PlatformPart<Native> native_;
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
// path on Windows and the file's name alone natively (a memfd has no path),
// with control characters and a leading '-' left out.
// What the child inherits of the service's environment is filtered: natively
// NOTIFY_SOCKET is left out and the descriptor limit is the one the service
// started with; on Windows PATH keeps only folders that only administrators
// can write. A file that is no native executable does not run (not_a_program).
//
// The program run is the open file itself or its private copy (a new one,
// closed for writing and held, or the kept one); a file found changed since
// its open, before the launch or before the child's first instruction, does
// not run (file_changed).
// Windows: the process is created suspended from the final path of the held
// handle (no junction, link or mount point left to retarget), the file identity
// of its image is compared with the held file's, and the held file's stamp with
// the one taken at the open (or when the copy was held); it is resumed only
// when both match. A new private copy goes with the returned Process (removed
// once that has been released), unless the copy is kept (see
// ProgramFile::open). The child's image loads prefer System32 and refuse
// remote and low-integrity images.
// Elsewhere: the file reopened in the service's own view (the same device,
// inode and mount as the verified descriptor), or the sealed memfd of the
// copy, is executed (fexecve); in place the child stops, traced, right after
// the exec (from which on the system refuses writers), and goes on only if no
// write to the file has happened since its open (see the platform file for the
// rule). Where the system refuses the trace, the file runs from a copy.
// A kept copy whose launch fails (found changed, or for any other reason) is
// no longer kept: the next start writes a new copy.
//
// On failure nothing runs and the failure is returned, with the system's
// error where the system refused a step.
Result<LaunchedChild, LaunchFailure> launch(ProgramFile& file, std::string_view arg);

// Removes what earlier runs of the service left of private copies (a copy still
// running when the service ended). Called once when the service starts.
// Natively nothing is ever left, and this does nothing: a copy is a memfd, which
// ends with the last process that holds it.
void remove_leftover_copies();

// For tests: the copy kept under `pinned_digest` for a program named `name`
// (none for another's, and for an empty digest), and keeping none any more.
std::shared_ptr<const KeptCopy> kept_copy_for_testing(std::string_view pinned_digest, std::string_view name);
void forget_kept_copy_for_testing();

// For tests: natively, every later launch's child behaves as if the system
// refused to let it be traced (Yama's ptrace scope 3, a seccomp filter, a
// service that is itself traced). Windows has no such step; it does nothing.
void refuse_trace_for_testing(bool refuse);

}  // namespace orvane::os
