/*
 * Checks how the service reports to its service manager and how it is stopped. Address texts are
 * parsed first; then a NotifySocket is connected to a datagram socket that the test binds itself,
 * and register_service sends the ready message over it, once directly and once as the step
 * run_service takes before it serves. Failures come back as a HostError, a system error code with
 * a reason, which render_host_error turns into one line. The stop signal is tested in a child
 * process, since it ends the process that gets it.
 */
#include "service/posix/host_service.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "service/host.hpp"
#include "service/hub/http/runtime.hpp"
#include "service/hub/service_main.hpp"
#include "service/posix/host_notify.hpp"

namespace orvane::posix {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

TEST(ParseNotifyAddress, AcceptsPathsAndAbstractNames) {
  auto path = parse_notify_address("/run/systemd/notify");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->address.sun_family, AF_UNIX);
  EXPECT_STREQ(path->address.sun_path, "/run/systemd/notify");
  // The length of a path counts its terminator: 19 characters and the NUL make 20 bytes after the
  // offset.
  EXPECT_EQ(path->length, offsetof(sockaddr_un, sun_path) + std::strlen("/run/systemd/notify") + 1);

  // An abstract name is the text after '@', after a NUL byte, with no terminator.
  auto abstract = parse_notify_address("@notify/7");
  ASSERT_TRUE(abstract);
  EXPECT_EQ(abstract->address.sun_path[0], '\0');
  EXPECT_EQ(std::string(abstract->address.sun_path + 1, 8), "notify/7");
  // The leading NUL and the 8 characters of notify/7 make 9. The length is part of an abstract
  // name, so counting one byte more would name another socket.
  EXPECT_EQ(abstract->length, offsetof(sockaddr_un, sun_path) + 9);

  // The slash and size - 2 more characters leave exactly one byte of sun_path for the terminator.
  std::string longest_path = "/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'p');
  EXPECT_TRUE(parse_notify_address(longest_path.c_str()));
}

TEST(ParseNotifyAddress, RefusesWhatIsNoUnixSocketAddress) {
  struct Case {
    const char* value;
    const char* reason;
  };
  // One character more than the longest path above: the text alone fills sun_path and leaves no
  // room for the terminator.
  std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'p');
  const Case cases[] = {
      {nullptr, "NOTIFY_SOCKET is not set"},
      {"", "NOTIFY_SOCKET is not set"},
      {"run/notify", "NOTIFY_SOCKET is not a Unix socket path or abstract name: run/notify"},
      {"vsock:2:1234", "NOTIFY_SOCKET is not a Unix socket path or abstract name: vsock:2:1234"},
      {too_long.c_str(), "NOTIFY_SOCKET is too long for a Unix socket address"},
  };
  for (const Case& c : cases) {
    auto address = parse_notify_address(c.value);
    ASSERT_FALSE(address) << (c.value ? c.value : "(unset)");
    // Code 0 says that no system call failed, so the reason is rendered without a system error
    // after it.
    EXPECT_EQ(address.error().code, 0);
    EXPECT_THAT(address.error().reason, StartsWith(c.reason));
  }
}

// A datagram socket standing in for the service manager's.
class ManagerSocket {
 public:
  // The process id in the name keeps test processes that run at the same time apart. A constructor
  // cannot use ASSERT, so a failed bind is only kept in bound_, which a test has to check before
  // it relies on the socket.
  explicit ManagerSocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = "orvane-notify-test-" + std::to_string(::getpid());
    socklen_t length;
    if (abstract) {
      // The address was zeroed, so byte 0 stays NUL, which marks the name as abstract; the name
      // itself starts at byte 1.
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      value_ = "@" + name;
    } else {
      // bind refuses a path that already exists, so a file left by an earlier run is removed
      // before binding.
      value_ = testing::TempDir() + name;
      ::unlink(value_.c_str());
      std::memcpy(address.sun_path, value_.data(), value_.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value_.size() + 1);
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~ManagerSocket() {
    ::close(fd_);
    // Only a path leaves a file behind. An abstract name, kept here with its '@', disappears with
    // the socket.
    if (value_[0] == '/') ::unlink(value_.c_str());
  }
  bool bound() const { return bound_; }
  const std::string& value() const { return value_; }

  // The next datagram, or "" if none arrives within a second.
  std::string receive() const {
    // Without a timeout, recv would block for good when the message is never sent, and the test
    // would hang instead of failing.
    timeval timeout{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[256];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_;
  bool bound_ = false;
  std::string value_;
};

TEST(RegisterService, SendsReadyToTheManagersSocket) {
  for (bool abstract : {false, true}) {
    ManagerSocket manager(abstract);
    ASSERT_TRUE(manager.bound()) << manager.value();
    auto socket = NotifySocket::connect_to(manager.value().c_str());
    ASSERT_TRUE(socket) << render_host_error(socket.error());
    ASSERT_TRUE(register_service(*socket));
    // The datagram waits in the manager's socket until it is read, so one thread can send first
    // and receive afterwards.
    EXPECT_EQ(manager.receive(), "READY=1") << manager.value();
  }
}

TEST(NotifySocket, FailsWhenNoManagerListens) {
  std::string missing = testing::TempDir() + "orvane-no-manager-" + std::to_string(::getpid());
  auto socket = NotifySocket::connect_to(missing.c_str());
  ASSERT_FALSE(socket);
  // No file exists at the path, hence ENOENT. A manager that goes away after the connection was
  // made shows up differently, as ECONNREFUSED in the next test.
  EXPECT_EQ(socket.error().code, ENOENT);
  EXPECT_EQ(render_host_error(socket.error()),
            "cannot connect to the service manager's notification socket " + missing +
                ": No such file or directory (os error 2)");
}

// Were the control server started, run_service would not return.
TEST(RunService, EndsWithTheNotificationFailureBeforeServing) {
  // Declared outside the block so that the connected socket outlives the manager it was connected
  // to.
  std::optional<NotifySocket> socket;
  {
    ManagerSocket manager(true);
    ASSERT_TRUE(manager.bound());
    auto connected = NotifySocket::connect_to(manager.value().c_str());
    ASSERT_TRUE(connected);
    socket.emplace(std::move(*connected));
  }  // the manager's socket is gone
  auto runtime = hub::create_service_runtime(1);
  ASSERT_TRUE(runtime);
  hub::ServiceSupervision supervision(os::open_audit_log(), 1);
  auto outcome = hub::run_service(**runtime, supervision, [&] { return register_service(*socket); });
  ASSERT_FALSE(outcome);
  // The socket is still connected, but its peer is closed, so sending the ready message fails with
  // this code, and run_service hands it on unchanged.
  EXPECT_EQ(outcome.error().code, ECONNREFUSED);
}

TEST(RenderHostError, JoinsReasonAndSystemError) {
  // The three rows cover a reason alone, a reason with a system error, and a system error alone,
  // which must not begin with a stray colon.
  EXPECT_EQ(render_host_error(HostError{0, "NOTIFY_SOCKET is not set"}), "NOTIFY_SOCKET is not set");
  EXPECT_EQ(render_host_error(HostError{EACCES, "cannot connect"}), "cannot connect: Permission denied (os error 13)");
  EXPECT_EQ(render_host_error(HostError{EACCES, {}}), "Permission denied (os error 13)");
}

// Writes to stderr because that is the output a death test matches against.
void report_exit_handler() { std::fputs("exit handler ran\n", stderr); }

// SIGTERM is the stop: exit status 0 at once, exit handlers skipped, whichever
// thread takes the signal.
TEST(StopHandlerDeathTest, SigtermEndsTheProcessAtOnceWithStatusZero) {
  // The block runs in a child process. Status 3 means the handler could not be installed, and 4
  // that the process outlived the signal by the whole sleep; both fail the check for status 0.
  EXPECT_EXIT(
      {
        std::atexit(report_exit_handler);
        if (!install_stop_handler()) std::exit(3);
        ::kill(::getpid(), SIGTERM);
        ::sleep(5);
        std::fputs("signal ignored\n", stderr);
        std::exit(4);
      },
      testing::ExitedWithCode(0),
      testing::Not(testing::AnyOf(HasSubstr("signal ignored"), HasSubstr("exit handler ran"))));
}

}  // namespace
}  // namespace orvane::posix
