// While a verified file is open, nobody else may write, rename or delete it, and
// a file someone else holds open for writing cannot be verified at all; a file
// whose times moved after the open is not launched. A child's standard-error
// pipe has a name nobody can guess or take first, and only the service's
// account may open it.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <string>

#include "../process_support.hpp"
#include "service/hub/os/os_process.hpp"
#include "service/hub/supervision/verification.hpp"
#include "service/windows/os_process_win.hpp"
#include "service/windows/text.hpp"

namespace orvane::os {
namespace {

TEST(WindowsProgramFile, KeepsWritersRenamersAndDeletersOut) {
  test::TempDir dir;
  auto path = dir / "demo.exe";
  test::write_program(path, test::read_file(test::demo_path()));
  std::wstring name = path.wstring();
  {
    auto file = hub::verify_executable(path.string(), test::hashing_gate());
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

TEST(WindowsProgramFile, FileHeldOpenForWritingIsRefusedUnread) {
  test::TempDir dir;
  auto path = dir / "demo.exe";
  test::write_program(path, test::read_file(test::demo_path()));
  HANDLE w = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  auto file = hub::verify_executable(path.string(), test::hashing_gate());
  CloseHandle(w);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, hub::refusal_message(""));
}

// Sharing does not keep out a handle that only writes attributes: the write time
// moved and set back leaves the change time moved, which is also what a rename
// of the file away and back, or a write from outside Windows, does.
TEST(WindowsLaunch, FileWhoseChangeTimeMovedSinceTheOpenIsNotRun) {
  test::TempDir dir;
  auto path = dir / "demo.exe";
  test::write_program(path, test::read_file(test::demo_path()));
  auto file = hub::verify_executable(path.string(), test::hashing_gate());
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
  EXPECT_EQ(child.error(), LaunchFailure::changed());
  EXPECT_TRUE(test::running_children().empty());
}

// The child is created in a job that ends it should the service end before it
// runs; once it runs the job lets it go: closing the job's handle, which the
// launch does before it returns, leaves it running. (A child that the closed
// job ended would be seen ending within the wait.)
TEST(WindowsLaunch, AChildThatRunsOutlivesItsJobsHandle) {
  test::TempDir dir;
  auto path = dir / "demo.exe";
  test::write_program(path, test::read_file(test::demo_path()));
  auto file = hub::verify_executable(path.string(), test::hashing_gate());
  ASSERT_TRUE(file) << file.error();
  auto child = launch(*file, "wait");
  ASSERT_TRUE(child) << child.error();
  HANDLE process = reinterpret_cast<HANDLE>(child->process.native());
  BOOL in_job = FALSE;
  EXPECT_TRUE(IsProcessInJob(process, nullptr, &in_job));
  EXPECT_TRUE(in_job);
  EXPECT_EQ(WaitForSingleObject(process, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(child->process.terminate());
  EXPECT_TRUE(child->process.wait());
}

// The DACL is read back from the pipe itself. Wine keeps it but checks no
// access: that only the listed account gets in is Windows's to enforce.
TEST(WindowsErrorPipe, ItsNameIsNewAndOnlyTheServiceAccountMayOpenIt) {
  auto first = make_error_pipe_for_testing();
  auto second = make_error_pipe_for_testing();
  ASSERT_TRUE(first && second);
  const std::wstring prefix = L"\\\\.\\pipe\\orvane-stderr-";
  for (const ErrorPipe* pipe : {&*first, &*second}) {
    ASSERT_TRUE(pipe->name.starts_with(prefix));
    std::wstring random = pipe->name.substr(prefix.size());
    EXPECT_EQ(random.size(), 32u);
    EXPECT_EQ(random.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
  }
  EXPECT_NE(first->name, second->name);
  // Nobody gets a second instance of the name.
  HANDLE again = CreateNamedPipeW(first->name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
                                  512, 512, 0, nullptr);
  EXPECT_EQ(again, INVALID_HANDLE_VALUE);
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(reinterpret_cast<HANDLE>(first->read_end.get()), SE_KERNEL_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  ASSERT_EQ(dacl->AceCount, 1);
  void* entry = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &entry));
  const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&ace->SidStart), reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
  LocalFree(sd);
}

}  // namespace
}  // namespace orvane::os
