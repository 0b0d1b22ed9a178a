// POSIX implementation of the process-supervision OS services
// (service/hub/os/os_process.hpp): descriptors, OpenSSL SHA-256, fork + fexecve.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "service/hub/os/os.hpp"
#include "service/hub/os/os_process.hpp"

extern char** environ;

namespace orvane::os {

namespace {

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::int64_t>(st.st_size),  static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                   static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

Failure<std::string> launch_failure(int code) { return Failure<std::string>{describe(OsError{code})}; }

// A watch for every change of the open file's content: a write or truncation
// (IN_MODIFY), and the close of any descriptor that was open for writing
// (IN_CLOSE_WRITE), which also covers writes through a shared mapping, which
// report nothing else. The watch is on the inode behind `fd` (through its /proc
// link), not on a name, so renames and links do not touch it. None when the
// system cannot give one (no /proc, the watch limits reached).
OwnedHandle watch_content(int fd) {
  OwnedHandle watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.valid()) return OwnedHandle();
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (::inotify_add_watch(static_cast<int>(watch.get()), link.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0)
    return OwnedHandle();
  return watch;
}

}  // namespace

void OwnedHandle::reset() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

Result<VerifiedFile> VerifiedFile::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(OsError{EINVAL});
  std::string name(path);
  // O_NONBLOCK: a FIFO at `path` must not hang the request; it is refused below.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(last_error());
  OwnedHandle handle(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(last_error());
  if (S_ISDIR(st.st_mode)) return fail(OsError{EISDIR});
  if (!S_ISREG(st.st_mode)) return fail(OsError{EINVAL});
  // Set before the first read, so that every write the hash may miss is seen.
  OwnedHandle watch = watch_content(fd);
  return VerifiedFile(std::move(handle), std::move(name), stamp_of(st), std::move(watch));
}

Result<std::size_t> VerifiedFile::read(std::span<unsigned char> buffer) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_.get()), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_error());
  }
}

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  state->context = EVP_MD_CTX_new();
  if (state->context == nullptr || EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr) != 1)
    return fail(OsError{ENOMEM});
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::span<const unsigned char> bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) return fail(OsError{EINVAL});
  return {};
}

Result<Sha256::Digest> Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size())
    return fail(OsError{EINVAL});
  return digest;
}

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_.get()), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EPIPE) return std::size_t{0};
    if (errno != EINTR) return fail(last_error());
  }
}

void Process::release() {
  // A process id owns nothing to close; an unwaited child stays a zombie until
  // the service's process ends.
  id_ = kNoHandle;
}

Result<void> Process::terminate() {
  if (::kill(static_cast<pid_t>(id_), SIGKILL) != 0) return fail(last_error());
  return {};
}

Result<int> Process::wait() {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(static_cast<pid_t>(id_), &status, 0);
    if (r >= 0) return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    if (errno != EINTR) return fail(last_error());
  }
}

// Reads exactly sizeof(T) bytes from the report pipe: true when they came, false at
// its end (the exec closed it) or when it failed.
template <class T>
bool read_report(int fd, T& value) {
  ssize_t got;
  do {
    got = ::read(fd, &value, sizeof value);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof value);
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The launch runs the verified descriptor itself (fexecve), so no name is looked
// up again, and a rename or link that changes what the path names changes
// nothing here. What remains is a write to the file between its open for
// verification and the exec. From its start the exec refuses writers (a file
// still open for writing fails it with ETXTBSY), so the image is the file as it
// was at that moment. The rule, checked once the exec has happened: the content
// is unchanged when the size and modification time are those of the open and
// the content watch has seen no write and no writer's close since the open; a
// writer who resets the modification time afterwards is still seen by the
// watch. Without a watch the change time must be unchanged as well: that also
// refuses a file that was only renamed or linked, but misses no write. The
// child asks to be traced so that it stops before the first instruction of the
// new image; only an unchanged file lets it go on.
Result<LaunchedChild, std::string> launch(const VerifiedFile& file, std::string_view arg) {
  int fd = static_cast<int>(file.native());
  auto unchanged = [&] {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    FileStamp now = stamp_of(st);
    const FileStamp& then = file.stamp();
    if (now.size != then.size || now.modified_sec != then.modified_sec || now.modified_nsec != then.modified_nsec)
      return false;
    if (!file.content_watch().valid()) return now == then;
    // Any event at all (an overflow of the queue too) counts as a change.
    char events[sizeof(inotify_event) + NAME_MAX + 1];
    ssize_t got = ::read(static_cast<int>(file.content_watch().get()), events, sizeof events);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  };
  if (!unchanged()) return Failure<std::string>{std::string(kFileChangedText)};

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return launch_failure(errno);
  OwnedHandle error_read(error_pipe[0]), error_write(error_pipe[1]);
  // The child tells through it whether it is traced, then, when the exec fails,
  // its errno; a successful exec closes it.
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return launch_failure(errno);
  OwnedHandle report_read(report_pipe[0]), report_write(report_pipe[1]);

  std::string program = file.path();
  std::string argument(arg);
  char* argv[] = {program.data(), argument.data(), nullptr};

  pid_t pid = ::fork();
  if (pid < 0) return launch_failure(errno);
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    char traced = ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 'T' : 'U';
    [[maybe_unused]] ssize_t n = ::write(report_pipe[1], &traced, 1);
    int w = error_pipe[1];
    int e = 0;
    if (w == STDERR_FILENO) {
      ::fcntl(w, F_SETFD, 0);
    } else if (::dup2(w, STDERR_FILENO) < 0) {
      e = errno;
    }
    if (e == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // Whatever else is open, inherited from libraries or opened without
      // O_CLOEXEC, closes at the exec: the child keeps its three standard handles.
      ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
      ::fexecve(fd, argv, environ);
      e = errno;
    }
    n = ::write(report_pipe[1], &e, sizeof e);
    ::_exit(127);
  }

  error_write.reset();
  report_write.reset();
  char traced = 'U';
  int child_errno = 0;
  if (!read_report(static_cast<int>(report_read.get()), traced) ||
      read_report(static_cast<int>(report_read.get()), child_errno)) {
    reap(pid);
    return launch_failure(child_errno != 0 ? child_errno : ECHILD);
  }
  if (traced == 'T') {
    // The exec has happened; the child waits, stopped, before running any of it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFSTOPPED(status)) return launch_failure(ECHILD);
  }
  if (!unchanged()) {
    ::kill(pid, SIGKILL);
    reap(pid);
    return Failure<std::string>{std::string(kFileChangedText)};
  }
  if (traced == 'T') ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
  return LaunchedChild{Process(pid, OwnedHandle()), PipeReader(std::move(error_read))};
}

}  // namespace orvane::os
