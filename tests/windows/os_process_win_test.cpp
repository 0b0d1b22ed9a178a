// While a verified file is open, nobody else may write, rename or delete it, and
// a file someone else holds open for writing cannot be verified at all.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "../process_support.hpp"
#include "service/hub/os/os_process.hpp"
#include "service/hub/supervision/verification.hpp"
#include "service/windows/text.hpp"

namespace orvane::os {
namespace {

TEST(WindowsVerifiedFile, KeepsWritersRenamersAndDeletersOut) {
  test::TempDir dir;
  auto path = dir / "demo.exe";
  test::write_program(path, test::read_file(test::demo_path()));
  std::wstring name = path.wstring();
  {
    auto file = hub::verify_executable(path.string());
    ASSERT_TRUE(file) << file.error();
    HANDLE w = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    EXPECT_FALSE(MoveFileExW(name.c_str(), (dir / "moved.exe").wstring().c_str(), 0));
    EXPECT_FALSE(DeleteFileW(name.c_str()));
    // Readers are still welcome.
    EXPECT_TRUE(hub::file_digest_hex(path.string()));
  }
  EXPECT_TRUE(DeleteFileW(name.c_str()));
}

TEST(WindowsVerifiedFile, FileHeldOpenForWritingIsRefusedUnread) {
  test::TempDir dir;
  auto path = dir / "demo.exe";
  test::write_program(path, test::read_file(test::demo_path()));
  HANDLE w = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  auto file = hub::verify_executable(path.string());
  CloseHandle(w);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), hub::refusal_message(""));
}

}  // namespace
}  // namespace orvane::os
