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
#else
constexpr int kTerminatedCode = 128 + 9;  // SIGKILL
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

// Reads `file` to its end, as a verification does: a private copy holds the
// bytes read.
void read_through(ProgramFile& file) {
  unsigned char buffer[4096];
  for (;;) {
    auto got = file.read(buffer);
    if (!got || *got == 0) return;
  }
}

Result<LaunchedChild, LaunchFailure> launch_demo(std::string_view arg) {
  auto file = ProgramFile::open(test::demo_path());
  if (!file) return Failure<LaunchFailure>{LaunchFailure::system(file.error())};
  read_through(*file);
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

// A script or a document is refused before anything is started, with a text
// of its own (natively the exec of a script's descriptor would fail with "No
// such file or directory": its interpreter cannot open it by name).
TEST(Launch, FileThatIsNoProgramIsRefusedAsSuch) {
  test::TempDir dir;
  for (const char* content : {"just some text\n", "#!/bin/sh\necho hi\n", ""}) {
    test::write_program(dir / "notes.exe", content);
    auto file = ProgramFile::open((dir / "notes.exe").string());
    ASSERT_TRUE(file);
    read_through(*file);
    auto child = launch(*file, "x");
    ASSERT_FALSE(child) << content;
    EXPECT_EQ(child.error(), LaunchFailure::not_a_program()) << content;
    EXPECT_EQ(hub::launch_failure_text(child.error()), hub::kNotAProgramText);
  }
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
