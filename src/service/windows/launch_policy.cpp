#include "service/windows/launch_policy.hpp"

namespace orvane::os {

namespace {

bool is_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The well-known SIDs that may change an admin-only directory.
bool is_trusted(PSID sid, PSID service_user) {
  static constexpr WELL_KNOWN_SID_TYPE kTrusted[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
  for (WELL_KNOWN_SID_TYPE type : kTrusted)
    if (IsWellKnownSid(sid, type)) return true;
  // NT SERVICE\TrustedInstaller, the owner of the system's own directories.
  static SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  static PSID installer = [] {
    PSID sid = nullptr;
    // S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464
    if (!AllocateAndInitializeSid(&nt, 6, SECURITY_SERVICE_ID_BASE_RID, 956008885, 3418522649, 1831038044,
                                  1853292631, 2271478464, 0, 0, &sid))
      return PSID{nullptr};
    return sid;
  }();
  if (installer != nullptr && EqualSid(sid, installer)) return true;
  return service_user != nullptr && EqualSid(sid, service_user);
}

// The rights that let someone put a file where the program would load it from,
// or give themselves that right.
constexpr ACCESS_MASK kWriteRights =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

}  // namespace

bool is_drive_path(std::wstring_view full_path) {
  if (full_path.size() < 3 || !is_letter(full_path[0]) || full_path[1] != L':' || full_path[2] != L'\\') return false;
  return full_path.find(L':', 2) == std::wstring_view::npos;
}

bool directory_is_admin_only(PSECURITY_DESCRIPTOR sd, PSID service_user) {
  PSID owner = nullptr;
  BOOL owner_defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &owner_defaulted) || owner == nullptr ||
      !is_trusted(owner, service_user))
    return false;
  BOOL present = FALSE, dacl_defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &dacl_defaulted)) return false;
  if (!present || dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_ACE_TYPE:
      case SYSTEM_ALARM_ACE_TYPE:
      case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
        continue;
      case ACCESS_ALLOWED_ACE_TYPE: {
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kWriteRights) == 0) continue;
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (!is_trusted(sid, service_user)) return false;
        continue;
      }
      default: {
        // Object and callback ACEs: the mask sits where an allowed ACE has it.
        const auto* other = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if (other->Mask & kWriteRights) return false;
        continue;
      }
    }
  }
  return true;
}

}  // namespace orvane::os
