// Which client paths may be opened and which directories a program may run from
// in place, on Windows. The directory rule is checked over security descriptors
// made from SDDL; Wine converts them as Windows does but enforces none, so these
// tables, not a real access check, show the rule.
#include "service/windows/launch_policy.hpp"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

// The service's own account in these tables.
constexpr wchar_t kServiceUser[] = L"S-1-5-21-1-2-3-1001";
// NT SERVICE\TrustedInstaller.
constexpr wchar_t kInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

class ServiceUser {
 public:
  ServiceUser() { EXPECT_TRUE(ConvertStringSidToSidW(kServiceUser, &sid_)); }
  ~ServiceUser() { LocalFree(sid_); }
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

TEST(DirectoryIsAdminOnly, Table) {
  ServiceUser service_user;
  // What Program Files' subfolders carry: full control for the installer
  // service, the system and administrators, read and execute for users, and
  // full control for the creator of what is made inside (inherit-only).
  const std::wstring secure = L"D:(A;OICI;FA;;;" + std::wstring(kInstaller) +
                              L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)";
  const std::wstring inherited = L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";
  struct Case {
    const char* what;
    std::wstring sddl;
    bool admin_only;
  };
  const Case cases[] = {
      {"Program Files", L"O:SY" + secure, true},
      {"owned by administrators", L"O:BA" + secure, true},
      {"owned by the installer service", L"O:" + std::wstring(kInstaller) + secure, true},
      {"owned by the service's own account", L"O:" + std::wstring(kServiceUser) + secure, true},
      {"what a directory of the service's own carries", L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {"CREATOR OWNER's full control, not inherit-only", L"O:SY" + secure + L"(A;OICI;FA;;;CO)", true},
      {"Users read only", L"O:SY" + secure + L"(A;;FR;;;BU)", true},
      {"a deny ACE for Users", L"O:SY" + secure + L"(D;;FA;;;BU)", true},
      {"an empty DACL", L"O:SYD:", true},
      {"owner not an administrator", L"O:BU" + secure, false},
      {"Users can add files", L"O:SY" + secure + L"(A;;0x2;;;BU)", false},
      {"Users can add subdirectories", L"O:SY" + secure + L"(A;;0x4;;;BU)", false},
      {"Authenticated Users may modify", L"O:SY" + secure + L"(A;OICI;0x1301bf;;;AU)", false},
      {"Everyone has generic write", L"O:SY" + secure + L"(A;;GW;;;WD)", false},
      {"Everyone has generic all", L"O:SY" + secure + L"(A;;GA;;;WD)", false},
      {"Users may write the DACL", L"O:SY" + secure + L"(A;;WD;;;BU)", false},
      {"Users may take ownership", L"O:SY" + secure + L"(A;;WO;;;BU)", false},
      {"Users may delete it", L"O:SY" + secure + L"(A;;SD;;;BU)", false},
      {"Users may delete its entries", L"O:SY" + secure + L"(A;;0x40;;;BU)", false},
      {"Users may write its attributes", L"O:SY" + secure + L"(A;;0x100;;;BU)", false},
      {"Users may write its extended attributes", L"O:SY" + secure + L"(A;;0x10;;;BU)", false},
      {"Users get full control of every file made inside (inherit-only)", L"O:SY" + secure + L"(A;OICIIO;FA;;;BU)",
       false},
      {"Users may write every file made inside (inherit-only, files only)", L"O:SY" + secure + L"(A;OIIO;FW;;;BU)",
       false},
      {"Users may delete every subfolder made inside (inherit-only)", L"O:SY" + secure + L"(A;CIIO;SD;;;BU)", false},
      {"CREATOR GROUP gets what is made inside", L"O:SY" + secure + L"(A;OICIIO;GA;;;CG)", false},
      {"a deny ACE does not undo an allow", L"O:SY(D;;FA;;;BU)(A;;FA;;;BU)(A;;FA;;;SY)", false},
      // What lies beside an in-place program (DLLs, manifests, subfolders)
      // passes the same rule: the ACEs such an entry inherits, and the grants
      // that undo them.
      {"a DLL with Program Files' inherited ACEs", L"O:BA" + inherited, true},
      {"a subfolder with them and CREATOR OWNER's", L"O:SY" + inherited + L"(A;OICIIOID;GA;;;CO)", true},
      {"a DLL with a non-inherited write grant for Users", L"O:BA" + inherited + L"(A;;FW;;;BU)", false},
      {"a DLL owned by a user (who may re-grant it)", L"O:S-1-5-21-9-9-9-1002" + inherited, false},
      {"a subfolder Users may add files to", L"O:SY" + inherited + L"(A;OICI;0x2;;;BU)", false},
      {"a manifest Everyone may re-grant", L"O:BA" + inherited + L"(A;;WD;;;WD)", false},
  };
  for (const Case& c : cases) {
    Descriptor sd(c.sddl.c_str());
    if (sd.get() == nullptr) continue;
    EXPECT_EQ(directory_is_admin_only(sd.get(), service_user.get()), c.admin_only) << c.what;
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
  EXPECT_FALSE(directory_is_admin_only(&null_dacl, service_user.get())) << "a null DACL";
}

TEST(BusKeepsProgramInPlace, Table) {
  const std::pair<STORAGE_BUS_TYPE, bool> cases[] = {
      {BusTypeUsb, false},  {BusTypeSd, false},   {BusTypeMmc, false},  {BusType1394, false},
      {BusTypeSata, true},  {BusTypeNvme, true},  {BusTypeSas, true},   {BusTypeRAID, true},
      {BusTypeScsi, true},  {BusTypeSpaces, true}, {BusTypeUnknown, true},
  };
  for (const auto& [bus, in_place] : cases) EXPECT_EQ(bus_keeps_program_in_place(bus), in_place) << bus;
}

// Whether a refusal may show a file's digest: only when every local user
// could have read the file and computed it.
TEST(UsersMayRead, Table) {
  struct Case {
    const char* what;
    const wchar_t* sddl;
    bool readable;
  };
  const Case cases[] = {
      {"Users may read and execute (Program Files)", L"O:SYD:(A;;FA;;;SY)(A;;0x1200a9;;;BU)", true},
      {"Everyone may read", L"O:SYD:(A;;FR;;;WD)", true},
      {"Authenticated Users may modify", L"O:SYD:(A;;0x1301bf;;;AU)", true},
      {"generic read for Users", L"O:SYD:(A;;GR;;;BU)", true},
      {"the system and administrators only", L"O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)", false},
      {"one user's file", L"O:SYD:(A;;FA;;;S-1-5-21-9-9-9-1002)(A;;FA;;;SY)", false},
      {"Users may only list attributes", L"O:SYD:(A;;0x80;;;BU)", false},
      {"Users may read, one account is denied", L"O:SYD:(D;;FR;;;S-1-5-21-9-9-9-1002)(A;;FR;;;BU)", false},
      {"Users' grant only inherit-only", L"O:SYD:(A;OIIO;FR;;;BU)(A;;FA;;;SY)", false},
      {"an empty DACL", L"O:SYD:", false},
  };
  for (const Case& c : cases) {
    Descriptor sd(c.sddl);
    if (sd.get() == nullptr) continue;
    EXPECT_EQ(users_may_read(sd.get()), c.readable) << c.what;
  }
}

// The child's PATH keeps the folders the rule passes, in order, quotes kept;
// the predicate sees each folder without its quotes.
TEST(FilteredPath, Table) {
  auto admin_only = [](const std::wstring& folder) {
    return folder == L"C:\\Windows\\system32" || folder == L"C:\\Windows" || folder == L"C:\\Program Files\\Tool";
  };
  struct Case {
    const wchar_t* path;
    const wchar_t* kept;
  };
  const Case cases[] = {
      {L"C:\\Windows\\system32;C:\\Windows", L"C:\\Windows\\system32;C:\\Windows"},
      {L"C:\\Python311\\Scripts;C:\\Windows\\system32;C:\\Users\\x\\bin;C:\\Windows",
       L"C:\\Windows\\system32;C:\\Windows"},
      {L"\"C:\\Program Files\\Tool\";C:\\tools", L"\"C:\\Program Files\\Tool\""},
      {L";;C:\\Windows;;", L"C:\\Windows"},
      {L"C:\\tools", L""},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(filtered_path(c.path, admin_only), c.kept) << std::wstring(c.path).size();
}

// A folder above the program's, and its parent: what lets someone move the
// folder away and put another in its place.
TEST(FolderKeepsItsPlace, Table) {
  ServiceUser service_user;
  // C:\ as Windows sets it up: users may make folders there (and get full
  // control of those), but not delete or rename anyone else's.
  const std::wstring drive_root =
      L"O:" + std::wstring(kInstaller) +
      L"D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;CI;LC;;;AU)(A;OICIIO;SDGXGWGR;;;AU)";
  const std::wstring program_files = L"O:" + std::wstring(kInstaller) +
                                     L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)";
  const std::wstring folder_base = L"O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  struct Case {
    const char* what;
    std::wstring folder, parent;
    bool keeps;
  };
  const Case cases[] = {
      {"Program Files under C:\\", program_files, drive_root, true},
      {"users may add entries to the parent", folder_base, folder_base + L"(A;;0x6;;;BU)", true},
      {"users may write the parent's attributes", folder_base, folder_base + L"(A;;0x100;;;BU)", true},
      {"inherit-only grants apply to neither", folder_base + L"(A;OICIIO;SD;;;BU)",
       folder_base + L"(A;OICIIO;FA;;;BU)", true},
      {"users may delete the folder", folder_base + L"(A;;SD;;;BU)", folder_base, false},
      {"users may delete the parent's entries", folder_base, folder_base + L"(A;;0x40;;;BU)", false},
      {"users may write the folder's DACL", folder_base + L"(A;;WD;;;BU)", folder_base, false},
      {"users may take the parent", folder_base, folder_base + L"(A;;WO;;;BU)", false},
      {"Everyone has full control of the parent", folder_base, folder_base + L"(A;;GA;;;WD)", false},
      {"a folder a user owns", L"O:BU" + folder_base.substr(4), folder_base, false},
      {"a parent a user owns", folder_base, L"O:BU" + folder_base.substr(4), false},
  };
  for (const Case& c : cases) {
    Descriptor folder(c.folder.c_str()), parent(c.parent.c_str());
    if (folder.get() == nullptr || parent.get() == nullptr) continue;
    EXPECT_EQ(folder_keeps_its_place(folder.get(), parent.get(), service_user.get()), c.keeps) << c.what;
  }
}

// A creation is made again only after Wine's transient ERROR_INTERNAL_ERROR,
// at most kProcessCreationAttempts times in all; any other answer, success or
// failure, ends the tries at once and is what the launch gets.
TEST(CreateWithRetries, TriesAgainOnlyAfterAnInternalErrorAndAtMostThreeTimes) {
  static_assert(kProcessCreationAttempts == 3);
  constexpr DWORD kInvalidImageHash = 577;  // ERROR_INVALID_IMAGE_HASH
  struct Case {
    const char* what;
    std::vector<DWORD> answers;  // what each creation in turn returns
    DWORD result;
    size_t creations;
  };
  const Case cases[] = {
      {"a success", {ERROR_SUCCESS}, ERROR_SUCCESS, 1},
      {"a success after one internal error", {ERROR_INTERNAL_ERROR, ERROR_SUCCESS}, ERROR_SUCCESS, 2},
      {"a success at the last try", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_SUCCESS}, ERROR_SUCCESS, 3},
      {"internal errors only", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_SUCCESS},
       ERROR_INTERNAL_ERROR, 3},
      {"access denied", {ERROR_ACCESS_DENIED, ERROR_SUCCESS}, ERROR_ACCESS_DENIED, 1},
      {"a file that is no program", {ERROR_BAD_EXE_FORMAT, ERROR_SUCCESS}, ERROR_BAD_EXE_FORMAT, 1},
      {"an image whose signature fails", {kInvalidImageHash, ERROR_SUCCESS}, kInvalidImageHash, 1},
      {"a policy's refusal", {ERROR_ACCESS_DISABLED_BY_POLICY, ERROR_SUCCESS}, ERROR_ACCESS_DISABLED_BY_POLICY, 1},
      {"an internal error, then another error", {ERROR_INTERNAL_ERROR, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
       ERROR_ACCESS_DENIED, 2},
  };
  for (const Case& c : cases) {
    size_t creations = 0;
    DWORD result = create_with_retries([&] { return c.answers.at(creations++); });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(creations, c.creations) << c.what;
  }
}

}  // namespace
}  // namespace orvane::os
