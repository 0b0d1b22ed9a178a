// The native launch runs the verified descriptor itself and refuses a file that
// changed in between; these cases have no counterpart where sharing modes keep
// writers out.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "../process_support.hpp"
#include "service/hub/os/os_process.hpp"
#include "service/hub/supervision/verification.hpp"

namespace orvane::os {
namespace {

TEST(PosixLaunch, FileWrittenAfterItsVerificationIsNotLaunched) {
  test::TempDir dir;
  auto path = dir / "demo";
  std::string bytes = test::read_file(test::demo_path());
  test::write_program(path, bytes);

  // Same size, and even the same bytes written back: the write itself counts.
  for (bool same_bytes : {false, true}) {
    auto file = hub::verify_executable(path.string());
    ASSERT_TRUE(file) << file.error();
    int w = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    char c = same_bytes ? bytes[100] : static_cast<char>(bytes[100] ^ 1);
    ASSERT_EQ(::pwrite(w, &c, 1, 100), 1);
    if (!same_bytes) {
      ASSERT_EQ(::pwrite(w, &bytes[100], 1, 100), 1);
    }
    ::close(w);
    auto child = launch(*file, "line:must not run");
    ASSERT_FALSE(child) << "same bytes: " << same_bytes;
    EXPECT_EQ(child.error(), kFileChangedText);
  }
}

TEST(PosixLaunch, FileHeldOpenForWritingIsNotLaunched) {
  test::TempDir dir;
  auto path = dir / "demo";
  test::write_program(path, test::read_file(test::demo_path()));
  int w = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  auto file = hub::verify_executable(path.string());
  ASSERT_TRUE(file) << file.error();
  auto child = launch(*file, "line:must not run");
  ::close(w);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "Text file busy (os error 26)");
}

}  // namespace
}  // namespace orvane::os
