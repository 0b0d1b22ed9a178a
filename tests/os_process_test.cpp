#include "service/hub/os/os_process.hpp"

#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#endif

#include "process_support.hpp"
#include "service/hub/os/os.hpp"

namespace orvane::os {
namespace {

#ifdef _WIN32
constexpr int kTerminatedCode = 1;
constexpr int kNotAnExecutable = 193;  // ERROR_BAD_EXE_FORMAT
#else
constexpr int kTerminatedCode = 128 + 9;  // SIGKILL
constexpr int kNotAnExecutable = 8;       // ENOEXEC
#endif

std::string read_to_end(PipeReader& reader) {
  std::string out;
  char buffer[100];
  for (;;) {
    auto got = reader.read(buffer);
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
  }
}

Result<LaunchedChild, LaunchFailure> launch_demo(std::string_view arg) {
  auto file = ProgramFile::open(test::demo_path());
  if (!file) return Failure<LaunchFailure>{LaunchFailure::system(file.error())};
  return launch(*file, arg);
}

TEST(Launch, ChildWritesToItsErrorPipeUntilItExits) {
  auto child = launch_demo("raw:first\\n;sleep:50;raw:second, no line feed;exit:7");
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_to_end(child->error_reader), "first\nsecond, no line feed");
  auto code = child->process.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
}

TEST(Launch, TerminateEndsTheChildWithCodeOne) {
  auto child = launch_demo("wait");
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->process.terminate());
  auto code = child->process.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kTerminatedCode);
  EXPECT_EQ(read_to_end(child->error_reader), "");  // the end of the stream, not a failure
}

TEST(Launch, FileThatIsNoProgramFailsWithTheSystemsText) {
  test::TempDir dir;
  test::write_program(dir / "notes.exe", "just some text\n");
  auto file = ProgramFile::open((dir / "notes.exe").string());
  ASSERT_TRUE(file);
  auto child = launch(*file, "x");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), LaunchFailure::system(OsError{kNotAnExecutable}));
  EXPECT_EQ(hub::launch_failure_text(child.error()), describe(OsError{kNotAnExecutable}));
  EXPECT_TRUE(hub::launch_failure_text(child.error()).ends_with(" (os error " + std::to_string(kNotAnExecutable) + ")"));
}

#ifndef _WIN32
// The launch blocks every signal while the child shares the service's memory;
// the program must start with none blocked and with none of the service's
// handlers, whatever the launching thread blocks and catches.
TEST(Launch, ChildStartsWithNoSignalBlockedAndNoneOfTheServicesHandlers) {
  struct sigaction handler{}, previous{};
  handler.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  auto child = launch_demo("signals");
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(child) << child.error();

  std::string out = read_to_end(child->error_reader);
  const std::string prefix = "blocked: 0000000000000000 caught: ";
  ASSERT_TRUE(out.starts_with(prefix)) << out;
  std::uint64_t caught = std::stoull(out.substr(prefix.size()), nullptr, 16);
  EXPECT_EQ(caught & (std::uint64_t{1} << (SIGUSR1 - 1)), 0u) << out;
  EXPECT_TRUE(child->process.wait());
}
#endif

}  // namespace
}  // namespace orvane::os
