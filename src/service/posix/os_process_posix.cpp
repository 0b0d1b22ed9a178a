// POSIX implementation of the process-supervision OS services
// (service/hub/os/os_process.hpp) and of the launch's primitives
// (service/hub/os/launch_platform.hpp): descriptors, OpenSSL SHA-256, a content
// watch on the program file, a sealed memfd copy, and a vfork-style spawn +
// fexecve of the program's descriptor, reopened in the service's own view of
// the file system, or of that copy.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
// SHA-256 through OpenSSL's digest functions of its 1.1 interface: the same
// assembly as EVP, without linking the provider framework EVP fetches through
// (in the static library: 2 MiB of code and 330 KiB of tables the loader
// relocates, and so dirties, at every start).
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/hub/os/launch_platform.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/os/os_process.hpp"
#include "service/posix/launch_policy.hpp"
#include "service/posix/retry.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3: the memfd may be executed (vm.memfd_noexec)
#endif

extern char** environ;

namespace orvane::os {

namespace {

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::int64_t>(st.st_size),  static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                   static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

Failure<LaunchFailure> launch_failure(int code) { return Failure<LaunchFailure>{LaunchFailure::system(OsError{code})}; }

// A watch for writes to one open file, an inotify instance and the watch's id
// in it. Releasing it removes the watch and keeps the instance for the next
// file: closing an instance waits for the kernel to retire it, up to
// milliseconds on the reply path of every start. Move-only.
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

// Inotify instances whose watches have been removed, for the next file.
class WatchPool {
 public:
  static WatchPool& get() {
    static WatchPool* const pool = new WatchPool();
    return *pool;
  }
  // An instance with no watch: a kept one, or a new one (kNoHandle when the
  // system gives none).
  NativeHandle take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        NativeHandle queue = free_.back();
        free_.pop_back();
        return queue;
      }
    }
    int queue = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return queue < 0 ? kNoHandle : queue;
  }
  void give_back(NativeHandle queue) {
    std::lock_guard lock(mutex_);
    free_.push_back(queue);
  }

 private:
  std::mutex mutex_;
  std::vector<NativeHandle> free_;  // GUARDED_BY(mutex_); as many as starts ever verified at once
};

// Reads the events waiting in `queue` and tells whether one is for watch `id`
// (or the queue overflowed, which may have dropped one). Events of a watch
// removed before are passed over.
bool has_event_for(NativeHandle queue, int id) {
  alignas(inotify_event) char events[4 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool seen = false;
  for (;;) {
    ssize_t got = ::read(static_cast<int>(queue), events, sizeof events);
    if (got <= 0) return seen || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->wd == id || (event->mask & IN_Q_OVERFLOW)) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void ContentWatch::reset() {
  if (queue_ == kNoHandle) return;
  // The removal queues the watch's IN_IGNORED; the next user passes over it.
  ::inotify_rm_watch(static_cast<int>(queue_), id_);
  WatchPool::get().give_back(std::exchange(queue_, kNoHandle));
  id_ = -1;
}

// A watch for every change of the open file's content: a write or truncation
// (IN_MODIFY), and the close of any descriptor that was open for writing
// (IN_CLOSE_WRITE), which also covers writes through a shared mapping, which
// report nothing else. The watch is on the inode behind `fd` (through its /proc
// link), not on a name, so renames and links do not touch it. None when the
// system cannot give one (no /proc, the watch limits reached).
ContentWatch watch_content(int fd) {
  NativeHandle queue = WatchPool::get().take();
  if (queue == kNoHandle) return ContentWatch();
  int id = ::inotify_add_watch(static_cast<int>(queue), fd_link(fd).c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  if (id < 0) {
    WatchPool::get().give_back(queue);
    return ContentWatch();
  }
  return ContentWatch(queue, id);
}

// The path the system has for an open descriptor's file, links resolved; ""
// when it has none.
std::string final_path_of(const std::string& link) {
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n < 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

FileStat file_stat_of(const struct stat& st) {
  return FileStat{st.st_dev, st.st_ino, st.st_uid, st.st_mode, st.st_nlink};
}

// Where the open `fd` is: device, inode and the mount it was reached through;
// none when the kernel does not report the mount id (before Linux 5.8).
std::optional<MountedFile> mounted_file_of(int fd) {
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  if ((sx.stx_mask & (STATX_INO | STATX_MNT_ID)) != (STATX_INO | STATX_MNT_ID)) return std::nullopt;
  return MountedFile{makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino),
                     sx.stx_mnt_id};
}

// openat2 (no glibc wrapper before 2.40): `path` looked up from `dir` in the
// service's own mount namespace, following no symbolic link and no /proc magic
// link, plus `resolve`. -1 with errno set (ENOSYS before Linux 5.6).
int open_in_own_view(int dir, const char* path, std::uint64_t flags, std::uint64_t resolve = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS | resolve;
  return static_cast<int>(retry_on_eintr([&] { return ::syscall(SYS_openat2, dir, path, &how, sizeof how); }));
}

// Whether every entry of the open folder `dir` (at `depth`, the program's own
// folder being 1) and of its subfolders passes folder_entry_is_private(),
// counting each against `budget`; a subfolder below kFolderDepth, a folder
// that cannot be read, or the budget spent fail.
bool entries_are_private(int dir, int depth, dev_t device, uid_t service_user, std::size_t& budget) {
  int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listed), ::closedir);
  if (!entries) {
    ::close(listed);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(entries.get());
    if (entry == nullptr) return errno == 0;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (budget == 0) return false;
    --budget;
    struct stat st{};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    EntryStat seen{st.st_dev, st.st_uid, st.st_mode, false};
    if (S_ISLNK(st.st_mode)) {
      char target[NAME_MAX + 1];
      ssize_t n = ::readlinkat(dir, name, target, sizeof target);
      std::string_view text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      seen.link_in_folder = n > 0 && static_cast<std::size_t>(n) < sizeof target &&
                            text.find('/') == std::string_view::npos && text != "." && text != "..";
    }
    if (!folder_entry_is_private(seen, device, service_user)) return false;
    if (!S_ISDIR(st.st_mode)) continue;
    if (depth >= kFolderDepth) return false;
    OwnedHandle sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid() || !entries_are_private(static_cast<int>(sub.get()), depth + 1, device, service_user, budget))
      return false;
  }
}

// The program reopened at `final_path` in the service's own view, as an O_PATH
// descriptor to execute, when it is the verified `fd` reached through the same
// mount and nothing in its folder can be changed by others (see
// entries_are_private()); none otherwise, and where openat2 or the mount id is
// missing. The folder's entries are read through the folder reopened so too.
OwnedHandle reopen_in_own_view(int fd, const std::string& final_path, uid_t service_user) {
  std::size_t slash = final_path.rfind('/');
  std::string folder = slash == 0 ? std::string("/") : final_path.substr(0, slash);
  OwnedHandle dir(open_in_own_view(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dir.valid()) return {};
  std::string name = final_path.substr(slash + 1);
  OwnedHandle reopened(open_in_own_view(static_cast<int>(dir.get()), name.c_str(), O_PATH, RESOLVE_BENEATH));
  if (!reopened.valid()) return {};
  auto verified = mounted_file_of(fd);
  if (!reopened_is_verified(verified, mounted_file_of(static_cast<int>(reopened.get())))) return {};
  std::size_t budget = kFolderEntries;
  if (!entries_are_private(static_cast<int>(dir.get()), 1, verified->device, service_user, budget)) return {};
  return reopened;
}

// Whether the program open as `fd` (`st` its fstat) at `final_path` may run
// where it is: see program_may_run_in_place(), to which this adds what the
// system reports. The dynamic linker resolves $ORIGIN from the path the running
// image has, the final path checked here, so a library beside a program that
// passes was put there by root.
// `readable` is set to whether others may read the file and search the
// folders of its final path (readable_by_anyone()), false when unknown.
bool program_runs_in_place(int fd, const struct stat& st, const std::string& final_path, bool& readable) {
  readable = false;
  if (final_path.empty() || final_path[0] != '/') return false;
  ProgramStat program;
  program.opened = file_stat_of(st);
  struct statfs fs{};
  if (::fstatfs(fd, &fs) == 0) {
    program.fs = FileSystemStat{static_cast<long>(fs.f_type), static_cast<unsigned long>(fs.f_flags)};
  }
  struct stat named{};
  if (::lstat(final_path.c_str(), &named) == 0) program.named = file_stat_of(named);
  std::vector<DirectoryStat> chain;
  std::string dir = final_path.substr(0, final_path.rfind('/'));
  for (;;) {
    if (dir.empty()) dir = "/";
    struct stat parent{};
    if (::lstat(dir.c_str(), &parent) != 0) return false;
    chain.push_back(DirectoryStat{parent.st_uid, parent.st_mode});
    if (dir == "/") break;
    dir.resize(dir.rfind('/'));
  }
  program.chain = chain;
  readable = readable_by_anyone(st.st_mode, chain);
  return program_may_run_in_place(program, ::geteuid());
}

// The descriptor limit the service's process started with, before the OS layer
// raised its own soft limit (raise_descriptor_limit()): taken when this file's
// statics are made, before main runs. The child gets it back.
const rlimit kStartingDescriptorLimit = [] {
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}();

bool refuse_trace_for_testing_ = false;

}  // namespace

// What only the native layer keeps of an open program file: the watch on its
// content. The other parts are the Windows layer's; natively none is made.
struct ProgramFile::Native {
  ContentWatch watch;
  OwnedHandle in_place;  // the file reopened in the service's own view, executed in place; none for a copy
};
struct ProgramFile::Copy::Native {};
struct CopyImage::Native {};
struct Process::Native {};

}  // namespace orvane::os

#include "service/hub/os/native_parts.hpp"  // after the Native structs above

namespace orvane::os {

void OwnedHandle::reset() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

namespace platform {

Result<ProgramFile::Opened> open_program(std::string_view path, std::optional<std::int64_t> pinned_size) {
  if (path.find('\0') != std::string_view::npos) return fail(OsError{EINVAL});
  std::string name(path);
  // O_PATH names the file without opening it: no device's open runs (a
  // watchdog would start, a tape rewind), no FIFO waits for a writer. Only a
  // regular file is then opened for reading, through that very descriptor.
  OwnedHandle location(::open(name.c_str(), O_PATH | O_CLOEXEC));
  if (!location.valid()) return fail(last_error());
  struct stat st{};
  if (::fstat(static_cast<int>(location.get()), &st) != 0) return fail(last_error());
  if (S_ISDIR(st.st_mode)) return fail(OsError{EISDIR});
  if (!S_ISREG(st.st_mode)) return fail(OsError{EINVAL});
  // O_NONBLOCK: a file under another's write lease fails at once rather than
  // holding the start until the lease is broken (tens of seconds).
  std::string link = fd_link(static_cast<int>(location.get()));
  OwnedHandle handle(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!handle.valid()) return fail(last_error());
  int fd = static_cast<int>(handle.get());
  if (::fstat(fd, &st) != 0) return fail(last_error());
  if (!S_ISREG(st.st_mode)) return fail(OsError{EINVAL});
  ProgramFile::Opened opened;
  opened.path = final_path_of(link);
  opened.name = opened.path.substr(opened.path.rfind('/') + 1);
  opened.stamp = stamp_of(st);
  // Set before the first read, so that every write the hash may miss is seen.
  opened.native.reset(new ProgramFile::Native{watch_content(fd), {}});
  bool readable = false;
  bool pinned = !pinned_size || static_cast<std::int64_t>(st.st_size) == *pinned_size;
  if (pinned && program_runs_in_place(fd, st, opened.path, readable)) {
    opened.native->in_place = reopen_in_own_view(fd, opened.path, ::geteuid());
    opened.runs_in_place = opened.native->in_place.valid();
  }
  opened.readable_by_anyone = readable;
  opened.handle = std::move(handle);
  return opened;
}

Result<std::size_t> read_program(const OwnedHandle& file, std::span<unsigned char> buffer) {
  ssize_t n = retry_on_eintr([&] { return ::read(static_cast<int>(file.get()), buffer.data(), buffer.size()); });
  if (n < 0) return fail(last_error());
  return static_cast<std::size_t>(n);
}

// An empty memfd named after the program (the name shows in /proc only), as
// its argv[0] will be; the kernel takes at most 249 bytes of it.
ProgramFile::Copy create_copy(std::string_view name) {
  ProgramFile::Copy copy;
  std::string memfd_name = copy_argv0(name).substr(0, 200);
  unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  int fd = ::memfd_create(memfd_name.c_str(), flags | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(memfd_name.c_str(), flags);  // a kernel before MFD_EXEC
  if (fd < 0) {
    copy.failure = LaunchFailure::copy(last_error());
    return copy;
  }
  copy.handle = OwnedHandle(fd);
  return copy;
}

Result<void> write_copy(const OwnedHandle& copy, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    ssize_t n = retry_on_eintr([&] { return ::write(static_cast<int>(copy.get()), bytes.data(), bytes.size()); });
    if (n < 0) return fail(last_error());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace platform

void remove_leftover_copies() {}  // memfds end with the processes that hold them

struct Sha256::State {
  SHA256_CTX context;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  if (SHA256_Init(&state->context) != 1) return fail(OsError{ENOMEM});
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::span<const unsigned char> bytes) {
  if (SHA256_Update(&state_->context, bytes.data(), bytes.size()) != 1) return fail(OsError{EINVAL});
  return {};
}

Result<Sha256::Digest> Sha256::finish() {
  Digest digest{};
  static_assert(sizeof(Digest) == SHA256_DIGEST_LENGTH);
  if (SHA256_Final(digest.data(), &state_->context) != 1) return fail(OsError{EINVAL});
  return digest;
}

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  ssize_t n = retry_on_eintr([&] { return ::read(static_cast<int>(handle_.get()), buffer.data(), buffer.size()); });
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EPIPE) return std::size_t{0};
  return fail(last_error());
}

void Process::release() {
  // A process id owns nothing to close; an unwaited child stays a zombie until
  // the service's process ends.
  handle_or_pid_ = kNoHandle;
  native_.reset();
}

Result<void> Process::terminate() {
  if (::kill(static_cast<pid_t>(handle_or_pid_), SIGKILL) != 0) return fail(last_error());
  return {};
}

Result<int> Process::wait() {
  int status = 0;
  if (retry_on_eintr([&] { return ::waitpid(static_cast<pid_t>(handle_or_pid_), &status, 0); }) < 0)
    return fail(last_error());
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

namespace {

void reap(pid_t pid) {
  int status;
  retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
}

// What the launched child needs between its creation and the exec, and what
// it reports back. The child shares the service's memory until the exec (see
// spawn_stopped), so it reads and writes this record directly.
struct SpawnRecord {
  int program_fd;
  int error_write;
  char** argv;
  char** envp;
  rlimit descriptors;          // the child's descriptor limit
  bool trace_required = false;  // no exec unless the child is traced (in place)
  bool refuse_trace = false;    // for tests: the child behaves as if the trace were refused
  bool traced = false;          // set by the child: it is traced (in place only)
  bool untraced = false;        // set by the child: no exec, the trace was refused and required
  int error = 0;                // set by the child: why the exec did not happen
};

// The kernel's form of a signal action, for rt_sigaction: the handler first,
// then fields that are all zero here (flags, mask and, where the ABI has one,
// the restorer), room for either layout.
struct KernelSigaction {
  void (*handler)(int) = SIG_DFL;
  unsigned long rest[3] = {};
};

// The kernel's signal set: 64 bits, signal N at bit N - 1.
constexpr long kKernelSigsetBytes = 8;
constexpr std::uint64_t kernel_signal_bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// The child's side, up to the exec. It runs on a stack of its own in the
// service's memory, with every signal blocked, and makes its system calls
// through syscall(): no sanitizer's interceptor, which keeps its books in the
// service's memory, runs here, and nothing is written but the record (and the
// calling thread's errno, which nothing reads).
//
// A handler of the service's must never run here, in the service's memory.
// Traced, the child keeps every signal but SIGTRAP blocked through the exec,
// which resets every caught signal to its default; the SIGTRAP that the exec
// raises stops it before the new image's first instruction, and the service
// lets the signals in (PTRACE_SETSIGMASK) before it lets the child go on. That
// saves asking for all 64 handlers here, one system call each. Untraced, every
// caught signal goes back to its default before the signals are let in.
__attribute__((no_sanitize("address", "thread", "undefined"))) int spawned_child(void* raw) {
  auto* record = static_cast<SpawnRecord*>(raw);
  // Only an in-place image needs the stop: a sealed copy cannot change, and
  // its stop would cost the start a wait and two context switches.
  record->traced =
      record->trace_required && !record->refuse_trace && ::syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0) == 0;
  if (record->trace_required && !record->traced) {
    record->untraced = true;
    ::syscall(SYS_exit_group, 127);
  }
  std::uint64_t mask = record->traced ? ~kernel_signal_bit(SIGTRAP) : 0;
  if (!record->traced) {
    for (long sig = 1; sig <= 64; ++sig) {
      KernelSigaction action;
      if (::syscall(SYS_rt_sigaction, sig, nullptr, &action, kKernelSigsetBytes) != 0) continue;
      if (action.handler == SIG_DFL || action.handler == SIG_IGN) continue;
      KernelSigaction reset;
      ::syscall(SYS_rt_sigaction, sig, &reset, nullptr, kKernelSigsetBytes);
    }
  }
  long w = record->error_write;
  long r = w == STDERR_FILENO ? ::syscall(SYS_fcntl, w, F_SETFD, 0) : ::syscall(SYS_dup3, w, STDERR_FILENO, 0);
  if (r >= 0) {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, kKernelSigsetBytes);
    // Whatever else is open, inherited from libraries or opened without
    // O_CLOEXEC, closes at the exec: the child keeps its three standard handles.
    ::syscall(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC);
    ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &record->descriptors, nullptr);
    ::syscall(SYS_execveat, record->program_fd, "", record->argv, record->envp, AT_EMPTY_PATH);
  }
  record->error = errno;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// glibc's clone, called directly in a ThreadSanitizer build: its interceptor
// treats the child as a fork and resets its own state, which a child that
// shares the service's memory resets for the service too.
using CloneCall = int (*)(int (*)(void*), void*, int, void*, ...);
CloneCall system_clone() {
#if defined(__SANITIZE_THREAD__)
  static const CloneCall call = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* symbol = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
    return symbol != nullptr ? reinterpret_cast<CloneCall>(symbol) : &::clone;
  }();
  return call;
#else
  return &::clone;
#endif
}

// Starts the child and returns once it has exec'd (or failed to). The child is
// made as posix_spawn makes one: it shares the service's memory and the
// calling thread waits until its exec (CLONE_VM | CLONE_VFORK), so nothing of
// the service's address space is copied, and no page of the service's has to
// be copied on its next write either, as after a fork. The caller's signal
// mask blocks everything meanwhile.
Result<pid_t> spawn_stopped(SpawnRecord& record) {
  // The child's stack: its frames only, up to the exec.
  constexpr std::size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(last_error());
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid =
      system_clone()(spawned_child, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &record);
  int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::munmap(stack, kStackSize);
  if (pid < 0) return fail(OsError{clone_error});
  return pid;
}

// The service's environment for the child, less NOTIFY_SOCKET: that socket is
// the service manager's line to the service alone, and a child that wrote to
// it would speak for the service (its readiness, its main process id).
std::vector<char*> child_environment() {
  static constexpr std::string_view kNotifySocket = "NOTIFY_SOCKET=";
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(kNotifySocket)) continue;
    env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

// The descriptor limit the service started with: the soft limit it had then,
// under the hard limit it has now.
rlimit child_descriptor_limit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return kStartingDescriptorLimit;
  rlimit limit = now;
  if (kStartingDescriptorLimit.rlim_cur < now.rlim_cur) limit.rlim_cur = kStartingDescriptorLimit.rlim_cur;
  return limit;
}

// Whether the open `fd` starts as an ELF image, the one kind the launch runs:
// a script's interpreter would open it by a name again, which the launch of a
// descriptor does not give it.
bool is_native_program(int fd) {
  unsigned char magic[4] = {};
  ssize_t n = retry_on_eintr([&] { return ::pread(fd, magic, sizeof magic, 0); });
  return n == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

}  // namespace

void refuse_trace_for_testing(bool refuse) { refuse_trace_for_testing_ = refuse; }

namespace platform {

// Whether the file opened for verification is unchanged since its open. The
// exec refuses writers from its start (a file still open for writing fails it
// with ETXTBSY), so once it has happened the image is the file as it was then.
// The rule: the size and modification time are those of the open and the
// content watch has seen no write and no writer's close since the open; a
// writer who resets the modification time afterwards is still seen by the
// watch. Without a watch the change time must be unchanged as well: that also
// refuses a file that was only renamed or linked, but misses no write.
bool unchanged_since_open(const ProgramFile& file) {
  struct stat st{};
  if (::fstat(static_cast<int>(file.native()), &st) != 0) return false;
  FileStamp now = stamp_of(st);
  const FileStamp& then = file.stamp();
  if (now.size != then.size || now.modified_sec != then.modified_sec || now.modified_nsec != then.modified_nsec)
    return false;
  const ContentWatch& watch = file.platform()->watch;
  if (!watch.valid()) return now == then;
  // Any event of the watch at all (an overflow of the queue too) counts as a change.
  return !has_event_for(watch.queue(), watch.id());
}

// Seals the private copy against every change and keeps a read-only
// descriptor of it to execute: from here on nobody, the service included, can
// write, grow or shrink it, so it holds exactly the bytes that were hashed.
Result<CopyImage, LaunchFailure> hold_copy(ProgramFile::Copy& copy) {
  int fd = static_cast<int>(copy.handle.get());
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return Failure<LaunchFailure>{LaunchFailure::copy(last_error())};
  CopyImage image;
  image.handle = OwnedHandle(::open(fd_link(fd).c_str(), O_RDONLY | O_CLOEXEC));
  if (!image.handle.valid()) return Failure<LaunchFailure>{LaunchFailure::copy(last_error())};
  copy.handle.reset();  // no descriptor open for writing is left at the exec
  return image;
}

Result<LaunchedChild, LaunchFailure> launch_image(const ProgramFile& file, const CopyImage* image,
                                                  std::string_view arg);

namespace {

// The launch of a file that was to run in place from a sealed copy of it
// instead: its bytes read again from the verified descriptor, which the content
// watch has seen no write to since the open (checked once the copy is sealed),
// so they are the bytes hashed. The copy goes with the child.
Result<LaunchedChild, LaunchFailure> launch_from_fresh_copy(const ProgramFile& file, std::string_view arg) {
  ProgramFile::Copy copy = create_copy(file.name());
  if (copy.failure) return Failure<LaunchFailure>{*copy.failure};
  std::vector<unsigned char> piece(64 * 1024);
  for (off_t at = 0;;) {
    ssize_t n = retry_on_eintr([&] { return ::pread(static_cast<int>(file.native()), piece.data(), piece.size(), at); });
    if (n < 0) return Failure<LaunchFailure>{LaunchFailure::copy(last_error())};
    if (n == 0) break;
    if (auto written = write_copy(copy.handle, std::span(piece.data(), static_cast<std::size_t>(n))); !written)
      return Failure<LaunchFailure>{LaunchFailure::copy(written.error())};
    at += n;
  }
  auto image = hold_copy(copy);
  if (!image) return Failure<LaunchFailure>{image.error()};
  if (!unchanged_since_open(file)) return Failure<LaunchFailure>{LaunchFailure::changed()};
  auto child = launch_image(file, &*image, arg);
  if (child) give_to_child(*child, std::move(*image));
  return child;
}

}  // namespace

// The launch runs the verified file as the service reopened it in its own view
// (fexecve of that descriptor: the same inode, reached through the service's
// own mount, so the kernel names the child's image, and $ORIGIN, where the
// service sees the file), or the sealed memfd that holds the bytes hashed when
// the file may not run in place (see program_runs_in_place() and
// reopen_in_own_view(); the kept one, when the file was read under its digest
// and name). No name is looked up after the open, and a rename, link or mount
// that changes what the path names changes nothing here. In place, what
// remains is a write to the file between its open for verification and the
// exec: unchanged_since_open() is checked once the exec has happened. The
// child asks to be traced so that it stops before the first instruction of the
// new image; only an unchanged file lets it go on, and a child the system
// refuses to let be traced does not exec at all: the file then runs from a
// copy (launch_from_fresh_copy()). A sealed copy cannot change: it runs
// untraced, checked only by its seals.
Result<LaunchedChild, LaunchFailure> launch_image(const ProgramFile& file, const CopyImage* image,
                                                  std::string_view arg) {
  const bool from_copy = image != nullptr;
  std::string program = from_copy ? copy_argv0(file.name()) : file.path();
  if (!from_copy && (file.platform() == nullptr || !file.platform()->in_place.valid()))
    return launch_failure(EINVAL);
  const int fd = static_cast<int>(from_copy ? image->handle.get() : file.platform()->in_place.get());
  auto unchanged = [&] { return from_copy || unchanged_since_open(file); };
  if (!is_native_program(from_copy ? fd : static_cast<int>(file.native())))
    return Failure<LaunchFailure>{LaunchFailure::not_a_program()};

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return launch_failure(errno);
  OwnedHandle error_read(error_pipe[0]), error_write(error_pipe[1]);

  std::string argument(arg);
  char* argv[] = {program.data(), argument.data(), nullptr};
  std::vector<char*> env = child_environment();
  SpawnRecord record{fd, error_pipe[1], argv, env.data(), child_descriptor_limit()};
  record.trace_required = !from_copy;
  record.refuse_trace = refuse_trace_for_testing_;
  auto spawned = spawn_stopped(record);
  if (!spawned) return launch_failure(spawned.error().code);
  pid_t pid = *spawned;
  error_write.reset();
  if (record.untraced) {
    // No stop before the first instruction is to be had: the file runs from a
    // copy instead, never checked after it has started.
    reap(pid);
    return launch_from_fresh_copy(file, arg);
  }
  if (record.error != 0) {
    reap(pid);
    return launch_failure(record.error);
  }
  if (record.traced) {
    // The exec has happened; the child waits, stopped, before running any of it.
    int status = 0;
    retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
    if (!WIFSTOPPED(status)) return launch_failure(ECHILD);
  }
  if (!unchanged()) {
    ::kill(pid, SIGKILL);
    reap(pid);
    return Failure<LaunchFailure>{LaunchFailure::changed()};
  }
  if (record.traced) {
    // Signals are let in (the mask the exec left blocks all but SIGTRAP), then
    // the child goes on with none blocked.
    std::uint64_t none = 0;
    if (::ptrace(PTRACE_SETSIGMASK, pid, kKernelSigsetBytes, &none) != 0) {
      int error = errno;
      ::kill(pid, SIGKILL);
      reap(pid);
      return launch_failure(error);
    }
    ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
  }
  return LaunchedChild{Process(pid), PipeReader(std::move(error_read))};
}

void give_to_child(LaunchedChild& child, CopyImage image) { child.error_reader.hold(std::move(image)); }

}  // namespace platform

}  // namespace orvane::os
