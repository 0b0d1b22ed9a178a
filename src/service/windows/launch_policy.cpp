/*
 * Answers questions about where a program lies, from a path's form, a drive's bus type and the
 * security descriptors of directories, without opening anything itself. The descriptor checks read
 * the owner and walk the DACL entry by entry; the two that judge who may change a directory share
 * one list of accepted accounts, to which the caller can add a service user. A descriptor part
 * that cannot be read leads to the refusing answer.
 */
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
  // Built once, on the first call, and kept for the life of the process. If the allocation fails
  // it stays null and this account is simply not recognised, which makes the checks stricter.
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

// The owner matters as much as the DACL, because Windows normally lets an object's owner rewrite
// its DACL whatever the entries say.
bool has_trusted_owner(PSECURITY_DESCRIPTOR sd, PSID service_user) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  return GetSecurityDescriptorOwner(sd, &owner, &defaulted) && owner != nullptr && is_trusted(owner, service_user);
}

// Whether some allow ACE of `sd`'s DACL gives an account other than the trusted
// ones (and CREATOR OWNER, when `creator_owner_trusted`) one of `rights`.
// Inherit-only ACEs count only when `count_inherit_only`. A null DACL, or one
// that cannot be read, gives everyone everything.
bool grants_untrusted(PSECURITY_DESCRIPTOR sd, PSID service_user, ACCESS_MASK rights, bool count_inherit_only,
                      bool creator_owner_trusted) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) return true;
  // Deny entries are skipped, not subtracted, so an allow entry counts even if an earlier deny
  // would cancel it. A DACL with no entries gives false, unlike a null one.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) && !count_inherit_only) continue;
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
        if ((allowed->Mask & rights) == 0) continue;
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (is_trusted(sid, service_user)) continue;
        if (creator_owner_trusted && IsWellKnownSid(sid, WinCreatorOwnerSid)) continue;
        return true;
      }
      default: {
        // Object and callback ACEs: the mask sits where an allowed ACE has it.
        const auto* other = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        // The account is not looked at here, so a matching mask counts as a grant whoever holds
        // it.
        if (other->Mask & rights) return true;
        continue;
      }
    }
  }
  return false;
}

}  // namespace

bool is_drive_path(std::wstring_view full_path) {
  if (full_path.size() < 3 || !is_letter(full_path[0]) || full_path[1] != L':' || full_path[2] != L'\\') return false;
  // The search starts past the drive's own colon: C:\a.exe passes, while C:\a.exe:b, which names
  // an alternate data stream, does not.
  return full_path.find(L':', 2) == std::wstring_view::npos;
}

// Inherit-only entries count because they take effect on what is later created inside. CREATOR
// OWNER is let through since it stands for whoever creates the item.
bool directory_is_admin_only(PSECURITY_DESCRIPTOR sd, PSID service_user) {
  return has_trusted_owner(sd, service_user) &&
         !grants_untrusted(sd, service_user, kWriteRights, /*count_inherit_only=*/true,
                           /*creator_owner_trusted=*/true);
}

bool folder_keeps_its_place(PSECURITY_DESCRIPTOR folder, PSECURITY_DESCRIPTOR parent, PSID service_user) {
  // Renaming or deleting a folder takes DELETE on it or FILE_DELETE_CHILD on its parent, so both
  // descriptors are checked. The rights here would let their holder grant himself either one.
  // Inherit-only entries are left out, as they do not apply to the object that carries them.
  constexpr ACCESS_MASK kOwnerRights = WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;
  return has_trusted_owner(folder, service_user) && has_trusted_owner(parent, service_user) &&
         !grants_untrusted(folder, service_user, DELETE | kOwnerRights, false, false) &&
         !grants_untrusted(parent, service_user, FILE_DELETE_CHILD | kOwnerRights, false, false);
}

bool bus_keeps_program_in_place(STORAGE_BUS_TYPE bus) {
  switch (bus) {
    case BusTypeUsb:
    case BusTypeSd:
    case BusTypeMmc:
    case BusType1394:
      return false;
    default:
      return true;
  }
}

bool users_may_read(PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return false;
  if (!present || dacl == nullptr) return true;
  constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  // A grant does not end the walk: a later deny entry with a read right still turns the answer to
  // false, whatever account it names. With no matching entry the answer stays false.
  bool granted = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((ace->Mask & kRead) == 0) continue;
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        return false;  // it may be any reader's
      default:
        break;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if (IsWellKnownSid(sid, WinWorldSid) || IsWellKnownSid(sid, WinAuthenticatedUserSid) ||
        IsWellKnownSid(sid, WinBuiltinUsersSid))
      granted = true;
  }
  return granted;
}

}  // namespace orvane::os
