#include "service/hub/os/os_process.hpp"

#include <gtest/gtest.h>

#include <string>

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

Result<LaunchedChild, std::string> launch_demo(std::string_view arg) {
  auto file = VerifiedFile::open(test::demo_path());
  if (!file) return Failure<std::string>{describe(file.error())};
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
  auto file = VerifiedFile::open((dir / "notes.exe").string());
  ASSERT_TRUE(file);
  auto child = launch(*file, "x");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), describe(OsError{kNotAnExecutable}));
  EXPECT_TRUE(child.error().ends_with(" (os error " + std::to_string(kNotAnExecutable) + ")"));
}

}  // namespace
}  // namespace orvane::os
