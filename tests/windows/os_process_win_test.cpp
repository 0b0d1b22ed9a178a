// While a verified file is open, nobody else may write, rename or delete it, and
// a file someone else holds open for writing cannot be verified at all; a file
// whose times moved after the open is not launched.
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

// Sharing does not keep out a handle that only writes attributes: the write time
// moved and set back leaves the change time moved, which is also what a rename
// of the file away and back, or a write from outside Windows, does.
TEST(WindowsLaunch, FileWhoseChangeTimeMovedSinceTheOpenIsNotRun) {
  test::TempDir dir;
  auto path = dir / "demo.exe";
  test::write_program(path, test::read_file(test::demo_path()));
  auto file = hub::verify_executable(path.string());
  ASSERT_TRUE(file) << file.error();
  HANDLE a = CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  FILETIME written{};
  EXPECT_TRUE(GetFileTime(a, nullptr, nullptr, &written));
  FILETIME later = written;
  later.dwHighDateTime += 1;
  Sleep(20);
  EXPECT_TRUE(SetFileTime(a, nullptr, nullptr, &later));
  EXPECT_TRUE(SetFileTime(a, nullptr, nullptr, &written));
  CloseHandle(a);
  auto child = launch(*file, "line:must not run");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), kFileChangedText);
  EXPECT_TRUE(test::running_children().empty());
}

}  // namespace
}  // namespace orvane::os
