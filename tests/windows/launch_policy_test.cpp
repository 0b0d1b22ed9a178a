// Which client paths may be opened and which directories a program may run from
// in place, on Windows. The directory rule is checked over security descriptors
// made from SDDL; Wine converts them as Windows does but enforces none, so these
// tables, not a real access check, show the rule.
#include "service/windows/launch_policy.hpp"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

namespace orvane::os {
namespace {

TEST(IsDrivePath, Table) {
  struct Case {
    const wchar_t* full_path;
    bool accepted;
  };
  const Case cases[] = {
      {L"C:\\Program Files\\x.exe", true},
      {L"z:\\tmp\\x.exe", true},
      {L"\\\\server\\share\\x.exe", false},
      {L"\\\\?\\UNC\\server\\share\\x.exe", false},
      {L"\\\\?\\C:\\x.exe", false},
      {L"\\\\?\\GLOBALROOT\\Device\\Null", false},
      {L"\\\\.\\pipe\\x", false},
      {L"\\\\.\\PhysicalDrive0", false},
      {L"\\\\.\\NUL", false},
      {L"\\\\.\\CON", false},
      {L"C:\\x.exe:stream", false},
      {L"C:\\x.exe::$DATA", false},
      {L"C:", false},
      {L"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_drive_path(c.full_path), c.accepted) << std::wstring(c.full_path).size();
}

// The security descriptor of an SDDL string, freed at the end.
class Descriptor {
 public:
  explicit Descriptor(const wchar_t* sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr));
  }
  ~Descriptor() { LocalFree(sd_); }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

TEST(DirectoryIsAdminOnly, Table) {
  const wchar_t kServiceUser[] = L"S-1-5-21-1-2-3-1001";
  PSID service_user = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(kServiceUser, &service_user));
  // What Program Files' subfolders carry: full control for the installer
  // service, the system and administrators, read and execute for users, and
  // full control for the creator of what is made inside (inherit-only).
  const std::wstring secure =
      L"D:(A;OICI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
      L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)";
  struct Case {
    const char* what;
    std::wstring sddl;
    bool admin_only;
  };
  const Case cases[] = {
      {"Program Files", L"O:SY" + secure, true},
      {"owned by administrators", L"O:BA" + secure, true},
      {"owned by the installer service",
       L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464" + secure, true},
      {"owned by the service's own account", L"O:" + std::wstring(kServiceUser) + secure, true},
      {"owner not an administrator", L"O:BU" + secure, false},
      {"Users can add files", L"O:SY" + secure + L"(A;;0x2;;;BU)", false},
      {"Users can add subdirectories", L"O:SY" + secure + L"(A;;0x4;;;BU)", false},
      {"Authenticated Users may modify", L"O:SY" + secure + L"(A;OICI;0x1301bf;;;AU)", false},
      {"Everyone has generic write", L"O:SY" + secure + L"(A;;GW;;;WD)", false},
      {"Everyone has generic all", L"O:SY" + secure + L"(A;;GA;;;WD)", false},
      {"Users may write the DACL", L"O:SY" + secure + L"(A;;WD;;;BU)", false},
      {"Users may take ownership", L"O:SY" + secure + L"(A;;WO;;;BU)", false},
      {"Users read only", L"O:SY" + secure + L"(A;;FR;;;BU)", true},
      {"an inherit-only ACE for Users", L"O:SY" + secure + L"(A;OICIIO;FA;;;BU)", true},
      {"a deny ACE for Users", L"O:SY" + secure + L"(D;;FA;;;BU)", true},
      {"a deny ACE does not undo an allow", L"O:SY(D;;FA;;;BU)(A;;FA;;;BU)(A;;FA;;;SY)", false},
      {"an empty DACL", L"O:SYD:", true},
  };
  for (const Case& c : cases) {
    Descriptor sd(c.sddl.c_str());
    if (sd.get() == nullptr) continue;
    EXPECT_EQ(directory_is_admin_only(sd.get(), service_user), c.admin_only) << c.what;
  }
  // A null DACL (which Wine's SDDL reader does not make): everyone may do anything.
  Descriptor owner_only(L"O:SY");
  SECURITY_DESCRIPTOR null_dacl{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&null_dacl, SECURITY_DESCRIPTOR_REVISION));
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(owner_only.get(), &owner, &defaulted));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&null_dacl, owner, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&null_dacl, TRUE, nullptr, FALSE));
  EXPECT_FALSE(directory_is_admin_only(&null_dacl, service_user)) << "a null DACL";
  LocalFree(service_user);
}

}  // namespace
}  // namespace orvane::os
