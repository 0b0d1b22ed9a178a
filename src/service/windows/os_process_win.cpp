// Win32 implementation of the process-supervision OS services
// (service/hub/os/os_process.hpp) and of the launch's primitives
// (service/hub/os/launch_platform.hpp): opens of local paths that nothing another
// account holds can make wait, CNG SHA-256, a private copy of a program whose
// directory others can change, CreateProcessW from the held file's final path
// with an explicit inheritance list, image-load mitigations, a job that ends a
// child the service leaves suspended, a check of the suspended child's image,
// and an overlapped named pipe for standard error that only the service may open.
#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/hub/os/launch_platform.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/os/os_process.hpp"
#include "service/windows/launch_policy.hpp"
#include "service/windows/os_process_win.hpp"
#include "service/windows/text.hpp"

namespace orvane::os {

// A directory of the service's own that holds a private copy of a program;
// removed with what it holds when released. Removing fails while the copy
// still runs; remove_leftover_copies() removes such leftovers. Move-only.
class PrivateDirectory {
 public:
  PrivateDirectory() = default;
  explicit PrivateDirectory(std::wstring path) : path_(std::move(path)) {}
  PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateDirectory& operator=(PrivateDirectory&& other) noexcept {
    if (this != &other) {
      reset();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ~PrivateDirectory() { reset(); }

  void reset();  // removes the directory and its files, if any

 private:
  std::wstring path_;  // verbatim form
};

// What only the Windows layer keeps of the launch's objects. Natively kept
// parts are the native layer's; the open file has none here (sharing modes
// keep writers out instead of a watch).
struct ProgramFile::Native {};
struct ProgramFile::Copy::Native {
  PrivateDirectory directory;  // the fresh directory that holds the copy
  std::wstring path;           // the copy's path (verbatim form)
};
struct CopyImage::Native {
  PrivateDirectory directory;  // the directory that holds the copy
  FileStamp stamp;             // the copy's stamp when it was held
};
struct Process::Native {
  OwnedHandle main_thread;
  CopyImage image;  // the new private copy the child runs from, when it is not kept
};

}  // namespace orvane::os

#include "service/hub/os/native_parts.hpp"  // after the Native structs above

namespace orvane::os {

namespace {

HANDLE as_handle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
NativeHandle as_native(HANDLE h) {
  return h == nullptr || h == INVALID_HANDLE_VALUE ? kNoHandle : reinterpret_cast<NativeHandle>(h);
}

Failure<LaunchFailure> launch_failure(DWORD code) {
  return Failure<LaunchFailure>{LaunchFailure::system(OsError{static_cast<int>(code)})};
}

// Appends `arg` to a command line so that the CommandLineToArgvW rules yield it
// back unchanged as one argument: always quoted; backslashes are literal except
// in runs that end at a double quote, which are doubled, the quote escaped.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // the closing quote follows
  line += L'"';
}

// An inheritable duplicate of one of the service's standard handles, or none.
OwnedHandle inheritable_copy(DWORD which) {
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return OwnedHandle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return OwnedHandle();
  return OwnedHandle(as_native(copy));
}

// One ReadFileEx in flight; the completion routine fills it in.
struct PendingRead {
  OVERLAPPED overlapped{};
  DWORD error = 0;
  DWORD bytes = 0;
  bool done = false;
};

VOID CALLBACK read_completed(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  auto* read = CONTAINING_RECORD(overlapped, PendingRead, overlapped);
  read->error = error;
  read->bytes = bytes;
  read->done = true;
}

bool is_end_of_stream(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF; }

// An open that had to start breaking someone's oplock (a success status: the
// handle is open).
constexpr NTSTATUS kOplockBreakInProgress = 0x00000108;

// Files whose data is not on the volume: reading them waits for whoever holds
// the data (an HSM or a cloud-files provider, which any user may run for a
// folder of their own).
constexpr DWORD kDataElsewhere = FILE_ATTRIBUTE_OFFLINE | 0x00040000 /* RECALL_ON_OPEN */ |
                                 0x00400000 /* RECALL_ON_DATA_ACCESS */;

// Opens the existing file or directory at `path` (verbatim form, "\\?\C:\...")
// so that nothing another account holds on it can make the open wait: Windows
// makes an open that breaks a batch or filter oplock wait until the holder
// acknowledges the break or closes its handle, and any user may hold such an
// oplock on a file of their own. Opened with FILE_COMPLETE_IF_OPLOCKED, such an
// open completes at once, and is refused here; FILE_OPEN_NO_RECALL keeps it
// from waiting for data held elsewhere. The open carries an identification-level
// token: were the path a pipe after all, its server could not act as the service.
Result<OwnedHandle> open_no_wait(const std::wstring& path, ACCESS_MASK access, ULONG share, ULONG options) {
  constexpr std::wstring_view kVerbatim = L"\\\\?\\";
  if (!path.starts_with(kVerbatim) || path.size() > 32000) return fail(OsError{ERROR_BAD_PATHNAME});
  std::wstring nt = L"\\??\\" + path.substr(kVerbatim.size());
  const auto bytes = static_cast<USHORT>(nt.size() * sizeof(wchar_t));
  UNICODE_STRING name{bytes, bytes, nt.data()};
  SECURITY_QUALITY_OF_SERVICE qos{sizeof qos, SecurityIdentification, SECURITY_STATIC_TRACKING, TRUE};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  attributes.SecurityQualityOfService = &qos;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS status = NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, share, FILE_OPEN,
                                 options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_COMPLETE_IF_OPLOCKED |
                                     FILE_OPEN_NO_RECALL,
                                 nullptr, 0);
  if (status < 0) return fail(OsError{static_cast<int>(RtlNtStatusToDosError(status))});
  OwnedHandle handle(as_native(h));
  if (status == kOplockBreakInProgress) return fail(OsError{ERROR_OPLOCK_NOT_GRANTED});
  return handle;
}

// The file at `path` (verbatim form), as open_no_wait() opens it; a directory fails.
Result<OwnedHandle> open_file_no_wait(const std::wstring& path, ACCESS_MASK access, ULONG share) {
  return open_no_wait(path, access, share, FILE_NON_DIRECTORY_FILE);
}

// Links made by accounts other than administrators are not followed by this
// process's opens (the system's redirection guard), so no user's junction or
// symbolic link takes an open of the service elsewhere. Turned on once; a
// system without the policy refuses it, and the checks of the final path stay
// the only defence there.
void guard_redirections() {
  static const bool done = [] {
    PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy{};
    policy.EnforceRedirectionTrust = 1;
    (void)SetProcessMitigationPolicy(ProcessRedirectionTrustPolicy, &policy, sizeof policy);
    return true;
  }();
  (void)done;
}

void split_ticks(LARGE_INTEGER ticks, std::int64_t& sec, std::int64_t& nsec) {
  sec = ticks.QuadPart / 10'000'000;
  nsec = ticks.QuadPart % 10'000'000 * 100;
}

// The size, last write time and change time of an open file. The change time
// moves with every write and with every change of the file's names (a rename,
// a link made or removed), also when the writer sets the write time back.
// `attributes`, when given, receives the file's attributes.
Result<FileStamp> stamp_of(HANDLE h, DWORD* attributes = nullptr) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
    return fail(last_error());
  if (attributes != nullptr) *attributes = basic.FileAttributes;
  FileStamp stamp;
  stamp.size = standard.EndOfFile.QuadPart;
  split_ticks(basic.LastWriteTime, stamp.modified_sec, stamp.modified_nsec);
  split_ticks(basic.ChangeTime, stamp.changed_sec, stamp.changed_nsec);
  return stamp;
}

// Which file an open handle is: the volume's serial number and the 128-bit file
// id, or the 64-bit file index where the file system has no FILE_ID_INFO. Names
// do not enter into it.
struct FileIdentity {
  ULONGLONG volume = 0;
  unsigned char id[16] = {};
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && std::memcmp(id, other.id, sizeof id) == 0;
  }
};

Result<FileIdentity> identity_of(HANDLE h) {
  FileIdentity identity;
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
    identity.volume = info.VolumeSerialNumber;
    std::memcpy(identity.id, info.FileId.Identifier, sizeof identity.id);
    return identity;
  }
  BY_HANDLE_FILE_INFORMATION by_handle{};
  if (!GetFileInformationByHandle(h, &by_handle)) return fail(last_error());
  identity.volume = by_handle.dwVolumeSerialNumber;
  DWORD index[2] = {by_handle.nFileIndexLow, by_handle.nFileIndexHigh};
  std::memcpy(identity.id, index, sizeof index);
  return identity;
}

// The path the system has for the open file, with every junction, symbolic link
// and mount point on the way resolved ("\\?\C:\dir\file.exe"). Launching by
// it leaves nothing on the path that someone could retarget after the open.
Result<std::wstring> final_path_of(HANDLE h) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(last_error());
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n);  // n is the size needed, its terminator included
  }
}

std::wstring without_verbatim_prefix(const std::wstring& path);

// Whether the volume that holds the open file `h`, found from the handle (its
// GUID path), not from any path's text, is a fixed drive on a disk that is no
// removable medium (bus_keeps_program_in_place()). Where the system gives no
// GUID path (Wine), the drive of the handle's final path `final_path`
// ("\\?\C:\...") stands for the volume, and so it does where the GUID
// path's drive type is unknown (Wine again). A drive that is not fixed fails; a
// disk that does not answer the bus query is judged by its drive type alone.
bool on_fixed_local_volume(HANDLE h, const std::wstring& final_path) {
  std::wstring root, device, plain;
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_GUID);
  constexpr std::wstring_view kVolume = L"\\\\?\\Volume{";
  if (n != 0 && n < path.size()) {
    path.resize(n);
    std::size_t end = path.find(L'\\', kVolume.size());
    if (!path.starts_with(kVolume) || end == std::wstring::npos) return false;
    root = path.substr(0, end + 1);  // "\\?\Volume{...}\"
    device = path.substr(0, end);    // the volume itself
  } else {
    plain = without_verbatim_prefix(final_path);
    if (!is_drive_path(plain)) return false;
    root = plain.substr(0, 3);                     // "C:\"
    device = L"\\\\.\\" + plain.substr(0, 2);  // "\\.\C:"
  }
  UINT type = GetDriveTypeW(root.c_str());
  if (plain.empty()) plain = without_verbatim_prefix(final_path);
  if (type == DRIVE_UNKNOWN && is_drive_path(plain)) {
    // Wine reads no GUID path here: the final path's drive answers for it.
    const wchar_t drive[] = {plain[0], L':', L'\\', L'\0'};
    type = GetDriveTypeW(drive);
  }
  if (type != DRIVE_FIXED) return false;
  HANDLE volume = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return true;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  alignas(STORAGE_DEVICE_DESCRIPTOR) unsigned char reply[512] = {};
  DWORD got = 0;
  BOOL answered = DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, reply, sizeof reply, &got,
                                  nullptr);
  CloseHandle(volume);
  if (!answered || got < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(STORAGE_BUS_TYPE)) return true;
  return bus_keeps_program_in_place(reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(reply)->BusType);
}

// Whether the suspended `process` runs the held file, unchanged since its open:
// the image's file, opened by the name the system records for it, is the held
// file (by identity, not by name), and the held file's stamp is `expected`. The
// stamp is read last: a rename that moved the held file away and back while the
// image was chosen moves its change time.
bool runs_held_file(HANDLE process, HANDLE held, const FileStamp& expected) {
  std::wstring image(32768, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &length)) return false;
  image.resize(length);
  if (!is_drive_path(image)) return false;
  auto image_file = open_file_no_wait(L"\\\\?\\" + image, FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!image_file) return false;
  auto image_identity = identity_of(as_handle(image_file->get()));
  auto held_identity = identity_of(held);
  if (!image_identity || !held_identity || !(*image_identity == *held_identity)) return false;
  auto now = stamp_of(held);
  return now && *now == expected;
}

// "C:\dir\x.exe" for "\\?\C:\dir\x.exe": the form a program expects in its
// argv[0]. Any other form is returned as it is.
std::wstring without_verbatim_prefix(const std::wstring& path) {
  constexpr std::wstring_view kPrefix = L"\\\\?\\";
  if (path.starts_with(kPrefix) && is_drive_path(std::wstring_view(path).substr(kPrefix.size())))
    return path.substr(kPrefix.size());
  return path;
}

// The client's path as an absolute verbatim path ("\\?\C:\dir\x.exe"), when it
// names a file on a local fixed volume; ERROR_BAD_PATHNAME otherwise. Only text
// is looked at: nothing is opened, so a path to a pipe never reaches its server
// (which could impersonate the service) and a network path never makes the
// machine authenticate to a host the client chose. The verbatim form makes the
// open take the checked path as it is, without a second interpretation.
Result<std::wstring> local_file_path(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return fail(last_error());
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (!is_drive_path(full)) return fail(OsError{ERROR_BAD_PATHNAME});
  const wchar_t root[] = {full[0], L':', L'\\', L'\0'};
  if (GetDriveTypeW(root) != DRIVE_FIXED) return fail(OsError{ERROR_BAD_PATHNAME});
  return L"\\\\?\\" + full;
}

// The service's own account (LocalSystem when installed as a service).
PSID service_user() {
  static const std::vector<unsigned char> user = [] {
    std::vector<unsigned char> info;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return info;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    info.resize(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, info.data(), size, &size)) info.clear();
    CloseHandle(token);
    return info;
  }();
  return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// The owner and DACL of an open file or directory, freed when released.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(HANDLE h) {
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &sd_) != ERROR_SUCCESS)
      sd_ = nullptr;
  }
  Descriptor(Descriptor&& other) noexcept : sd_(std::exchange(other.sd_, nullptr)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(sd_, other.sd_);
    return *this;
  }
  ~Descriptor() { LocalFree(sd_); }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Whether the open file or directory `h` passes directory_is_admin_only(). For
// a file the same rights mean changing its data, attributes, DACL or owner, or
// deleting it.
bool is_admin_only(HANDLE h) {
  Descriptor sd(h);
  return sd.get() != nullptr && directory_is_admin_only(sd.get(), service_user());
}

constexpr size_t kRootLength = 7;  // "\\?\C:\"

// The security of the directory at `path` (verbatim form), read from a handle
// of the directory itself: a junction or mount point there is not followed and
// has no security to read (an empty descriptor). A drive's root is where its
// letter leads (Wine shows every root as a link to the host's directory), and
// is read as it is.
Descriptor directory_security(const std::wstring& path) {
  auto dir = open_no_wait(path, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
  if (!dir) return Descriptor();
  HANDLE h = as_handle(dir->get());
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && path.size() > kRootLength))
    return Descriptor();
  return Descriptor(h);
}

// "\\?\C:\dir" for "\\?\C:\dir\x.exe", and the root "\\?\C:\" for "\\?\C:\x.exe".
std::wstring parent_of(const std::wstring& path) {
  size_t at = path.rfind(L'\\');
  return at < kRootLength ? path.substr(0, kRootLength) : path.substr(0, at);
}

// Whether a program may run in place from the directory `dir` (verbatim form):
// the directory passes directory_is_admin_only(), and it and every directory
// above it up to the drive's root keep their place (folder_keeps_its_place()),
// so that nobody but the trusted accounts can put another directory where a
// checked one was. A junction or mount point on the way fails.
bool is_private_directory(const std::wstring& dir) {
  Descriptor current = directory_security(dir);
  if (current.get() == nullptr || !directory_is_admin_only(current.get(), service_user())) return false;
  for (std::wstring path = dir; path.size() > kRootLength;) {
    std::wstring up = parent_of(path);
    Descriptor above = directory_security(up);
    if (above.get() == nullptr || !folder_keeps_its_place(current.get(), above.get(), service_user())) return false;
    current = std::move(above);
    path = std::move(up);
  }
  return true;
}

// Whether every entry of the folder `dir` (verbatim form, at `depth`, the
// program's own folder being 1) and of its subfolders passes
// directory_is_admin_only(), counting each against `budget`: a DLL, manifest or
// subfolder beside an in-place program that a user could write, replace or
// re-grant would be loaded with the service's rights. A reparse point, a
// subfolder below kFolderDepth, an entry that cannot be read, or the budget
// spent fail.
bool entries_are_admin_only(const std::wstring& dir, int depth, std::size_t& budget) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return false;
  struct Closer {
    HANDLE h;
    ~Closer() { FindClose(h); }
  } closer{search};
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (budget == 0 || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    --budget;
    std::wstring path = dir + L"\\" + std::wstring(name);
    auto entry = open_no_wait(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_REPARSE_POINT);
    if (!entry || !is_admin_only(as_handle(entry->get()))) return false;
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (depth >= kFolderDepth || !entries_are_admin_only(path, depth + 1, budget)) return false;
  } while (FindNextFileW(search, &found));
  return GetLastError() == ERROR_NO_MORE_FILES;
}

// The verbatim form of a PATH folder, when it names a folder on a fixed local
// drive by letter; empty otherwise.
std::wstring local_folder(const std::wstring& folder) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  if (!is_drive_path(full)) return {};
  const wchar_t root[] = {full[0], L':', L'\\', L'\0'};
  if (GetDriveTypeW(root) != DRIVE_FIXED) return {};
  return L"\\\\?\\" + full;
}

// The service's environment block for the child, its PATH given only the
// folders that only administrators can write (filtered_path()); the rest as it
// is. Looked at on every launch: a folder's rights may change at any time.
std::vector<wchar_t> child_environment() {
  std::vector<wchar_t> block;
  wchar_t* strings = GetEnvironmentStringsW();
  if (strings == nullptr) return block;
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring_view text = entry;
    std::wstring kept(text);
    if (text.size() >= 5 && CompareStringOrdinal(text.data(), 5, L"PATH=", 5, TRUE) == CSTR_EQUAL) {
      kept = std::wstring(text.substr(0, 5)) + filtered_path(text.substr(5), [](const std::wstring& folder) {
               std::wstring local = local_folder(folder);
               return !local.empty() && is_private_directory(local);
             });
    }
    block.insert(block.end(), kept.begin(), kept.end());
    block.push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  block.push_back(L'\0');
  if (block.size() == 1) block.push_back(L'\0');  // an empty block is two NULs
  return block;
}

// Whether the open file starts as a PE image ("MZ"), the one kind the launch
// runs: a batch file or a script would run in an interpreter that opens it by
// name again. The read is at offset 0, wherever the handle's position is.
bool is_native_program(HANDLE h) {
  char magic[2] = {};
  DWORD got = 0;
  OVERLAPPED at{};
  return ReadFile(h, magic, sizeof magic, &got, &at) && got == 2 && magic[0] == 'M' && magic[1] == 'Z';
}

// Where private copies live: "launch" beside the service's executable (its
// install folder, which only administrators can write), one fresh directory per
// copy. "\\?\C:\Program Files\OrvaneHelperService\launch".
// Found once: the executable does not move while it runs.
const std::wstring& copies_root() {
  static const std::wstring root = [] {
    std::wstring module(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
      if (n == 0) return std::wstring();
      if (n < module.size()) {
        module.resize(n);
        break;
      }
      module.resize(module.size() * 2);
    }
    auto full = local_file_path(module);
    return full ? parent_of(*full) + L"\\launch" : std::wstring();
  }();
  return root;
}

// Security attributes made from SDDL text naming the service's account as
// "{user}", not inheritable.
class SecurityAttributes {
 public:
  explicit SecurityAttributes(std::wstring sddl) {
    LPWSTR user = nullptr;
    if (service_user() == nullptr || !ConvertSidToStringSidW(service_user(), &user)) return;
    for (size_t at; (at = sddl.find(L"{user}")) != std::wstring::npos;) sddl.replace(at, 6, user);
    LocalFree(user);
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr))
      attributes_.lpSecurityDescriptor = sd_;
  }
  ~SecurityAttributes() { LocalFree(sd_); }
  SecurityAttributes(const SecurityAttributes&) = delete;
  SecurityAttributes& operator=(const SecurityAttributes&) = delete;

  bool valid() const { return sd_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// Removes every file in `dir` (verbatim form), then the directory. Fails
// quietly while a copy in it still runs.
void remove_directory(const std::wstring& dir) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring entry = dir + L"\\" + found.cFileName;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) remove_directory(entry);
        RemoveDirectoryW(entry.c_str());
      } else {
        DeleteFileW(entry.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(dir.c_str());
}

// A PROC_THREAD_ATTRIBUTE_LIST with room for a fixed number of attributes,
// deleted when released. The values handed to set() must outlive the launch.
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (InitializeProcThreadAttributeList(list, count, 0, &size)) list_ = list;
    else error_ = GetLastError();
  }
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  // Sets one attribute; the first failure (of the list's creation too) stays.
  void set(DWORD_PTR attribute, void* value, SIZE_T size) {
    if (error_ == 0 && !UpdateProcThreadAttribute(list_, 0, attribute, value, size, nullptr, nullptr))
      error_ = GetLastError();
  }
  DWORD error() const { return error_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

}  // namespace

void OwnedHandle::reset() {
  if (handle_ != kNoHandle) CloseHandle(as_handle(handle_));
  handle_ = kNoHandle;
}

namespace platform {

Result<ProgramFile::Opened> open_program(std::string_view path, std::optional<std::int64_t> pinned_size) {
  if (path.find('\0') != std::string_view::npos) return fail(OsError{ERROR_INVALID_NAME});
  guard_redirections();
  auto name = local_file_path(windows::to_utf16(path));
  if (!name) return fail(name.error());
  // Read sharing only: while this handle is open nobody can write, rename or
  // delete the file, so the launch runs the bytes that were hashed. No oplock
  // can make this open wait (open_no_wait()), and while the handle is open
  // nobody can take an oplock that a later open would have to break: an
  // exclusive one needs the file to have no other open handle, and the shared
  // ones break without waiting for their holder. So a start from a client path
  // holds its start-pool thread only for work on the local volume: these
  // opens, one read of the pinned program's size, and the launch.
  auto opened = open_file_no_wait(*name, GENERIC_READ, FILE_SHARE_READ);
  if (!opened) return fail(opened.error());
  OwnedHandle handle = std::move(*opened);
  HANDLE h = as_handle(handle.get());
  if (GetFileType(h) != FILE_TYPE_DISK) return fail(OsError{ERROR_INVALID_NAME});
  DWORD attributes = 0;
  auto stamp = stamp_of(h, &attributes);
  if (!stamp) return fail(stamp.error());
  if (attributes & kDataElsewhere) return fail(OsError{ERROR_BAD_PATHNAME});
  // A link on the path may lead elsewhere: the file itself must be on a drive.
  auto final_path = final_path_of(h);
  if (!final_path) return fail(final_path.error());
  std::wstring plain = without_verbatim_prefix(*final_path);
  if (!is_drive_path(plain)) return fail(OsError{ERROR_BAD_PATHNAME});
  ProgramFile::Opened program;
  program.path = windows::to_utf8(plain);
  program.name = program.path.substr(program.path.rfind('\\') + 1);
  program.stamp = *stamp;
  // In place only when neither the folder nor the file can be changed by
  // others: Windows keeps writers off a running image, but outside Windows (a
  // Linux process beside Wine, which maps images instead of copying them) a
  // write to the file could still reach the child's code.
  std::size_t budget = kFolderEntries;
  bool pinned = !pinned_size || stamp->size == *pinned_size;
  program.runs_in_place = pinned && on_fixed_local_volume(h, *final_path) && is_admin_only(h) &&
                          is_private_directory(parent_of(*final_path)) &&
                          entries_are_admin_only(parent_of(*final_path), 1, budget);
  Descriptor security(h);
  program.readable_by_anyone = security.get() != nullptr && users_may_read(security.get());
  program.handle = std::move(handle);
  return program;
}

Result<std::size_t> read_program(const OwnedHandle& file, std::span<unsigned char> buffer) {
  DWORD got = 0;
  if (!ReadFile(as_handle(file.get()), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(OsError{static_cast<int>(e)});
  }
  return static_cast<std::size_t>(got);
}

// A fresh directory of the service's own under copies_root() and, in it, an
// empty file named like the program, open for writing and shared with nobody.
// The root is made on first use; one that exists already is used only when it
// passes the same admin-only rule as a program's directory. Each copy's
// directory is created here and now (CreateDirectoryW fails on a name that
// exists), so no one can have placed anything in it.
ProgramFile::Copy create_copy(std::string_view name) {
  ProgramFile::Copy copy;
  // The system, administrators and the service's account have full access,
  // nobody else any, and nothing is inherited from the parent.
  static SecurityAttributes security(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{user})");
  const std::wstring& root = copies_root();
  if (!security.valid() || root.empty()) {
    copy.failure = LaunchFailure::copy(last_error());
    return copy;
  }
  if (!CreateDirectoryW(root.c_str(), security.attributes()) && GetLastError() != ERROR_ALREADY_EXISTS) {
    copy.failure = LaunchFailure::copy(last_error());
    return copy;
  }
  if (!is_private_directory(root)) {
    copy.failure = LaunchFailure{LaunchFailureKind::copy_directory_unsafe, std::nullopt};
    return copy;
  }
  static std::atomic<unsigned long> counter{0};
  std::wstring dir;
  for (;;) {
    dir = root + L"\\" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter.fetch_add(1));
    if (CreateDirectoryW(dir.c_str(), security.attributes())) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      copy.failure = LaunchFailure::copy(last_error());
      return copy;
    }
  }
  copy.native.reset(new ProgramFile::Copy::Native{PrivateDirectory(dir), dir + L"\\" + windows::to_utf16(name)});
  HANDLE h = CreateFileW(copy.native->path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    copy.failure = LaunchFailure::copy(last_error());
    return copy;
  }
  copy.handle = OwnedHandle(as_native(h));
  return copy;
}

Result<void> write_copy(const OwnedHandle& copy, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    DWORD done = 0;
    if (!WriteFile(as_handle(copy.get()), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr))
      return fail(last_error());
    bytes = bytes.subspan(done);
  }
  return {};
}

bool unchanged_since_open(const ProgramFile& file) {
  auto stamp = stamp_of(as_handle(file.native()));
  return stamp && *stamp == file.stamp();
}

}  // namespace platform


void PrivateDirectory::reset() {
  if (path_.empty()) return;
  remove_directory(path_);
  path_.clear();
}

void remove_leftover_copies() {
  const std::wstring& root = copies_root();
  guard_redirections();
  if (root.empty() || !is_private_directory(root)) return;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((root + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L".." || !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    remove_directory(root + L"\\" + found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  NTSTATUS status = BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    state->algorithm = nullptr;
    return fail(OsError{static_cast<int>(status)});
  }
  status = BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    state->hash = nullptr;
    return fail(OsError{static_cast<int>(status)});
  }
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::span<const unsigned char> bytes) {
  NTSTATUS status = BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(OsError{static_cast<int>(status)});
  return {};
}

Result<Sha256::Digest> Sha256::finish() {
  Digest digest{};
  NTSTATUS status = BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(OsError{static_cast<int>(status)});
  return digest;
}

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  for (;;) {
    PendingRead pending;
    if (!ReadFileEx(as_handle(handle_.get()), buffer.data(), static_cast<DWORD>(buffer.size()), &pending.overlapped,
                    read_completed)) {
      // Wine reports a closed writer here, synchronously, as well as in the
      // completion routine.
      DWORD e = GetLastError();
      if (is_end_of_stream(e)) return std::size_t{0};
      return fail(OsError{static_cast<int>(e)});
    }
    while (!pending.done) SleepEx(INFINITE, TRUE);
    if (pending.error == ERROR_SUCCESS) {
      if (pending.bytes > 0) return static_cast<std::size_t>(pending.bytes);
      continue;  // a zero-byte write by the child is not the end
    }
    if (is_end_of_stream(pending.error)) return std::size_t{0};
    if (pending.error == ERROR_OPERATION_ABORTED) continue;
    return fail(OsError{static_cast<int>(pending.error)});
  }
}

void Process::release() {
  if (handle_or_pid_ != kNoHandle) CloseHandle(as_handle(handle_or_pid_));
  handle_or_pid_ = kNoHandle;
  native_.reset();
}

Result<void> Process::terminate() {
  if (!TerminateProcess(as_handle(handle_or_pid_), 1)) return fail(last_error());
  return {};
}

Result<int> Process::wait() {
  if (WaitForSingleObject(as_handle(handle_or_pid_), INFINITE) == WAIT_FAILED) return fail(last_error());
  DWORD code = 0;
  if (!GetExitCodeProcess(as_handle(handle_or_pid_), &code)) return fail(last_error());
  return static_cast<int>(code);
}

namespace platform {

// The private copy, closed for writing and opened again with read sharing only:
// the same file (by identity) that was written, which nobody can change from
// now on. Its stamp is the one the launch checks.
Result<CopyImage, LaunchFailure> hold_copy(ProgramFile::Copy& copy) {
  auto written = identity_of(as_handle(copy.handle.get()));
  if (!written) return Failure<LaunchFailure>{LaunchFailure::copy(written.error())};
  copy.handle.reset();
  auto reopened = open_file_no_wait(copy.native->path, GENERIC_READ, FILE_SHARE_READ);
  if (!reopened) return Failure<LaunchFailure>{LaunchFailure::copy(reopened.error())};
  CopyImage image;
  image.handle = std::move(*reopened);
  HANDLE h = as_handle(image.handle.get());
  auto identity = identity_of(h);
  if (!identity || !(*identity == *written)) return Failure<LaunchFailure>{LaunchFailure::changed()};
  auto stamp = stamp_of(h);
  if (!stamp) return Failure<LaunchFailure>{LaunchFailure::copy(stamp.error())};
  // From here on the directory goes with the held copy, after its handle.
  image.native.reset(new CopyImage::Native{std::move(copy.native->directory), *stamp});
  return image;
}

}  // namespace platform

namespace {

// The name of a new standard-error pipe: 128 bits from the system's generator,
// so that nobody can create an instance of it first or wait for it to appear.
Result<std::wstring> random_pipe_name() {
  unsigned char bytes[16];
  NTSTATUS status = BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) return fail(OsError{static_cast<int>(RtlNtStatusToDosError(status))});
  std::wstring name = L"\\\\.\\pipe\\orvane-stderr-";
  for (unsigned char b : bytes) {
    name += L"0123456789abcdef"[b >> 4];
    name += L"0123456789abcdef"[b & 15];
  }
  return name;
}

Result<ErrorPipe> make_error_pipe() {
  // Only the service's own account may open the pipe: the child gets its end
  // by inheritance, which no access check stands in the way of.
  static SecurityAttributes security(L"D:P(A;;GA;;;{user})");
  if (!security.valid()) return fail(OsError{ERROR_INVALID_SECURITY_DESCR});
  auto name = random_pipe_name();
  if (!name) return fail(name.error());
  // FIRST_PIPE_INSTANCE: the creation fails if someone made the name first.
  HANDLE server = CreateNamedPipeW(name->c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   8192, 8192, 0, security.attributes());
  if (server == INVALID_HANDLE_VALUE) return fail(last_error());
  ErrorPipe pipe{OwnedHandle(as_native(server)), OwnedHandle(), std::move(*name)};
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE client = CreateFileW(pipe.name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (client == INVALID_HANDLE_VALUE) return fail(last_error());
  pipe.write_end = OwnedHandle(as_native(client));
  return pipe;
}

// A job that ends its processes when its last handle closes. The child is
// created in it, suspended: a service that ends before the child runs (a stop
// control ends the process at once) closes the job's one handle and so takes
// the child with it, instead of leaving it suspended for ever. Once the child
// runs the limit is lifted, so that the child outlives the service as a stop
// leaves it; a stop between the two ends a child whose start never replied.
class LaunchJob {
 public:
  static Result<LaunchJob> create() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return fail(last_error());
    LaunchJob launch_job(OwnedHandle(as_native(job)));
    if (!launch_job.set_limit(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) return fail(last_error());
    return launch_job;
  }
  HANDLE* handle() { return &job_; }
  // Lets the job's processes outlive its handle.
  bool release() { return set_limit(0); }

 private:
  explicit LaunchJob(OwnedHandle owned) : owned_(std::move(owned)), job_(as_handle(owned_.get())) {}
  bool set_limit(DWORD flags) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = flags;
    return SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  OwnedHandle owned_;
  HANDLE job_;  // owned_'s handle, where the attribute list can point to it
};

}  // namespace

Result<ErrorPipe> make_error_pipe_for_testing() { return make_error_pipe(); }

namespace platform {

// The process is created from the held file's final path (or its private
// copy's), suspended, and goes on only when its image is the held file and that
// file is unchanged. Sharing keeps every Windows program from writing, renaming
// or deleting the held file, and the final path has nothing left to retarget;
// the check after the creation also covers what sharing does not bind (under
// Wine, Linux programs). A child that fails it is terminated before it has run
// an instruction.
Result<LaunchedChild, LaunchFailure> launch_image(const ProgramFile& file, const CopyImage* image,
                                                  std::string_view arg) {
  HANDLE held = as_handle(image != nullptr ? image->handle.get() : file.native());
  const FileStamp& expected = image != nullptr ? image->native->stamp : file.stamp();
  auto program = final_path_of(held);
  if (!program) return launch_failure(static_cast<DWORD>(program.error().code));
  if (!is_native_program(held)) return Failure<LaunchFailure>{LaunchFailure::not_a_program()};
  std::vector<wchar_t> environment = child_environment();
  // The child's first argument is the path of the image it runs.
  std::wstring command_line = L"\"" + without_verbatim_prefix(*program) + L"\" ";
  append_quoted(command_line, windows::to_utf16(arg));

  auto pipe = make_error_pipe();
  if (!pipe) return launch_failure(static_cast<DWORD>(pipe.error().code));
  OwnedHandle error_read = std::move(pipe->read_end);
  OwnedHandle error_write = std::move(pipe->write_end);
  OwnedHandle input = inheritable_copy(STD_INPUT_HANDLE);
  OwnedHandle output = inheritable_copy(STD_OUTPUT_HANDLE);

  // The child inherits these handles and no other inheritable handle the service
  // may hold at the moment (another child's pipe end, a socket).
  HANDLE inherited[3];
  DWORD count = 0;
  for (const OwnedHandle* h : {&input, &output, &error_write})
    if (h->valid()) inherited[count++] = as_handle(h->get());
  // Where the child's loader may take images from, beyond the image itself:
  // - PREFER_SYSTEM32: a DLL name the system has is loaded from System32 before
  //   the program's own directory, so a system name planted beside it (say
  //   version.dll) is not taken;
  // - NO_REMOTE: no DLL from a network share;
  // - NO_LOW_LABEL: no DLL that a low-integrity process could have written.
  // Windows applies them from the child's first instruction; Wine accepts the
  // attribute and ignores it.
  DWORD64 mitigations = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON |
                        PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON |
                        PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_LOW_LABEL_ALWAYS_ON;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.valid() ? as_handle(input.get()) : nullptr;
  startup.StartupInfo.hStdOutput = output.valid() ? as_handle(output.get()) : nullptr;
  startup.StartupInfo.hStdError = as_handle(error_write.get());
  PROCESS_INFORMATION info{};
  std::optional<LaunchJob> job;
  // A failed creation gives no process, and a failure that is Wine's transient
  // one makes the same request again (create_with_retries()). Each try has a
  // job of its own: closing a failed try's job ends whatever that try may have
  // left in it. The checks below apply to the child of the try that succeeded.
  DWORD created = create_with_retries([&]() -> DWORD {
    job.reset();
    auto made = LaunchJob::create();
    if (!made) return static_cast<DWORD>(made.error().code);
    job.emplace(std::move(*made));
    AttributeList attributes(3);
    attributes.set(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, count * sizeof(HANDLE));
    attributes.set(PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, &mitigations, sizeof mitigations);
    // In the job from its creation: no moment in which the service could end
    // and leave the child suspended outside it.
    attributes.set(PROC_THREAD_ATTRIBUTE_JOB_LIST, job->handle(), sizeof(HANDLE));
    if (attributes.error() != 0) return attributes.error();
    startup.lpAttributeList = attributes.get();
    return CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                          environment.empty() ? nullptr : environment.data(), nullptr, &startup.StartupInfo, &info)
               ? ERROR_SUCCESS
               : GetLastError();
  });
  if (created != ERROR_SUCCESS) return launch_failure(created);
  // The child holds its own copies now; the service's copies of its ends close
  // when `input`, `output` and `error_write` go out of scope.
  Process child(as_native(info.hProcess),
                PlatformPart<Process::Native>(new Process::Native{OwnedHandle(as_native(info.hThread)), {}}));
  bool verified = runs_held_file(info.hProcess, held, expected);
  DWORD e = 0;
  if (verified && ResumeThread(info.hThread) == static_cast<DWORD>(-1)) e = GetLastError();
  if (verified && e == 0 && !job->release()) e = GetLastError();
  if (!verified || e != 0) {
    (void)child.terminate();
    (void)child.wait();
    if (e != 0) return launch_failure(e);
    return Failure<LaunchFailure>{LaunchFailure::changed()};
  }
  return LaunchedChild{std::move(child), PipeReader(std::move(error_read))};
}

// The copy's directory can be removed only once the child has ended: it goes
// with the Process, after the wait.
void give_to_child(LaunchedChild& child, CopyImage image) { child.process.platform()->image = std::move(image); }

}  // namespace platform

void refuse_trace_for_testing(bool) {}  // no trace step on Windows

}  // namespace orvane::os
