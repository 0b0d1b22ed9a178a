// OrvaneHostCheck: run as an administrator on the machine where the service is
// installed, it exercises each launch-containment guarantee against the running
// service and prints one line per guarantee:
//
//   <guarantee>: passed | FAILED | not enforced by this host | not shown  (detail)
//
// "not enforced by this host": a control experiment, run by this program alone,
// shows that the host does not enforce the mechanism the guarantee rests on at
// all (Wine, for one, accepts and ignores access control, mitigation policies,
// oplocks and impersonation levels), so the guarantee cannot be seen here.
// "not shown": the program named gave the check nothing to look at (it loaded
// none of the planted DLL names, or ended before it could be looked at).
//
//   OrvaneHostCheck.exe [--accept-unconfirmed] <pinned program> [argument]
//
// The argument is handed to the program at every start; give one that keeps it
// running for a few seconds (and, for the DLL check, makes it load a DLL by
// name). The check starts and stops the service's managed program, so it
// refuses to run while one runs (a client's program would be ended). It
// removes the folders it made; what it cannot remove yet (an image still
// mapped) is tried again for a few seconds, then scheduled for removal at reboot.
//
// Exit status (kExit... below): 0 every line passed; 1 a line FAILED; 3 no line
// failed but one was "not enforced by this host" or "not shown" (0 with
// --accept-unconfirmed, for a CI on a host such as Wine that enforces none of
// it); 2 bad usage; 4 the check could not run (service not running, a managed
// program running, folders not made).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <winioctl.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/windows/text.hpp"
#include "service_identity.hpp"

namespace {

using orvane::windows::to_utf16;
using orvane::windows::to_utf8;

enum class Verdict { passed, failed, not_enforced, not_shown };

constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnconfirmed = 3;
constexpr int kExitCannotRun = 4;

int failures = 0;
int unconfirmed = 0;

void report(const char* guarantee, Verdict verdict, const std::string& detail) {
  static const char* const kWords[] = {"passed", "FAILED", "not enforced by this host", "not shown"};
  if (verdict == Verdict::failed) ++failures;
  if (verdict == Verdict::not_enforced || verdict == Verdict::not_shown) ++unconfirmed;
  std::printf("%s: %s (%s)\n", guarantee, kWords[static_cast<int>(verdict)], detail.c_str());
  std::fflush(stdout);
}

std::string error_text(DWORD code) { return "error " + std::to_string(code); }

// Closes a handle when released.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(h, other.h);
    return *this;
  }
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

std::wstring random_hex() {
  unsigned char bytes[8];
  BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  std::wstring out;
  for (unsigned char b : bytes) {
    out += L"0123456789abcdef"[b >> 4];
    out += L"0123456789abcdef"[b & 15];
  }
  return out;
}

std::wstring environment(const wchar_t* name, const wchar_t* fallback) {
  wchar_t value[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? fallback : std::wstring(value, n);
}

std::wstring file_name(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// ---- the service: its control interface, its process and its folder ----

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One HTTP/1.1 request to 127.0.0.1:47890; the reply's body, or nothing when
// no full reply came within `timeout_ms`.
std::optional<std::string> request(const std::string& method, const std::string& target, const std::string& body,
                                   DWORD timeout_ms) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::nullopt;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty()) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    send(s, text.data(), static_cast<int>(text.size()), 0);
    char buffer[4096];
    for (int got; (got = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(got));
  }
  closesocket(s);
  size_t head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return std::nullopt;
  return reply.substr(head_end + 4);
}

std::optional<std::string> start(const std::wstring& path, const std::string& arg, DWORD timeout_ms = 30000) {
  return request("POST", "/start", "{\"path\":" + json_string(to_utf8(path)) + ",\"arg\":" + json_string(arg) + "}",
                 timeout_ms);
}

void stop() { (void)request("POST", "/stop", "", 30000); }

struct Service {
  DWORD pid = 0;
  std::wstring directory;  // where its executable is, and so its "launch" folder
};

std::optional<Service> find_service() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return std::nullopt;
  SC_HANDLE service = OpenServiceW(manager, L"OrvaneHelperService", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  std::optional<Service> found;
  if (service != nullptr) {
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    std::vector<unsigned char> config(8192);
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &size) &&
        QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data()),
                            static_cast<DWORD>(config.size()), &size)) {
      std::wstring binary = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data())->lpBinaryPathName;
      if (binary.starts_with(L"\"")) binary = binary.substr(1, binary.find(L'"', 1) - 1);
      found = Service{status.dwProcessId, binary.substr(0, binary.find_last_of(L"\\/"))};
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return found;
}

// The service's running child named `name`, waited for up to 3 s.
DWORD child_of(DWORD parent, const std::wstring& name) {
  for (int round = 0; round < 30; ++round) {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.h, &entry); more; more = Process32NextW(snapshot.h, &entry))
      if (entry.th32ParentProcessID == parent && lower(entry.szExeFile) == lower(name)) return entry.th32ProcessID;
    Sleep(100);
  }
  return 0;
}

// The image path of the service's child named `name` ("" when none runs).
std::wstring child_image(DWORD parent, const std::wstring& name) {
  DWORD child = child_of(parent, name);
  std::wstring image(MAX_PATH, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  Handle process(child != 0 ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child) : nullptr);
  if (!process || !QueryFullProcessImageNameW(process.h, 0, image.data(), &size)) return {};
  image.resize(size);
  return image;
}

// ---- files and folders this program makes ----

// A new folder whose owner and DACL are `sddl`'s, set again once it exists
// (Wine takes a DACL set on a folder, not one given at its creation).
bool make_directory(const std::wstring& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  BOOL made = CreateDirectoryW(path.c_str(), &attributes);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (made && GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                          nullptr);
  LocalFree(sd);
  return made;
}

void remove_tree(const std::wstring& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::wstring system_directory() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return std::wstring(dir, n);
}

std::wstring own_path() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

// Runs this program as `exe` with `args`, with the image-load mitigations the
// service gives its children when `mitigated`; returns the process, suspended
// when `suspended`.
Handle run_control(const std::wstring& exe, const std::wstring& args, bool mitigated, bool suspended,
                   DWORD* exit_code = nullptr) {
  std::wstring line = L"\"" + exe + L"\" " + args;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  InitializeProcThreadAttributeList(list, 1, 0, &size);
  DWORD64 policy = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON |
                   PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON |
                   PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_LOW_LABEL_ALWAYS_ON;
  if (mitigated) UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, &policy, sizeof policy,
                                           nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = mitigated ? list : nullptr;
  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                                (suspended ? CREATE_SUSPENDED : 0) | (mitigated ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                nullptr, nullptr, &startup.StartupInfo, &info);
  DeleteProcThreadAttributeList(list);
  if (!created) return Handle();
  CloseHandle(info.hThread);
  if (exit_code != nullptr) {
    WaitForSingleObject(info.hProcess, 30000);
    GetExitCodeProcess(info.hProcess, exit_code);
  }
  return Handle(info.hProcess);
}

// ---- the checks ----

struct Context {
  Service service;
  std::wstring program;  // the pinned program, as given
  std::string arg;
  std::wstring admin_dir;   // a folder only administrators and the system may change
  std::wstring client_dir;  // a folder everyone may change
};

// The DLL names planted beside the in-place program: system DLLs that are not
// KnownDLLs, so that only the search order keeps a planted one out.
const wchar_t* const kPlanted[] = {L"version.dll", L"winmm.dll", L"dbghelp.dll", L"userenv.dll",
                                   L"wtsapi32.dll", L"dwmapi.dll", L"uxtheme.dll", L"cryptbase.dll"};

void check_system_dlls_first(const Context& c) {
  const char* kName = "system-dlls-first";
  std::wstring program = c.admin_dir + L"\\" + file_name(c.program);
  if (!CopyFileW(c.program.c_str(), program.c_str(), FALSE))
    return report(kName, Verdict::failed, "cannot copy the program: " + error_text(GetLastError()));
  for (const wchar_t* dll : kPlanted)  // the system's own files: nothing foreign runs even if one is taken
    CopyFileW((system_directory() + L"\\" + dll).c_str(), (c.admin_dir + L"\\" + dll).c_str(), FALSE);
  // The controls: this program beside the same files loads version.dll by
  // name. Run without the mitigations it must get the planted one (the host
  // searches the program's folder first), and run with them the system's (the
  // host applies them); only then does the check below mean something.
  std::wstring control = c.admin_dir + L"\\control.exe";
  CopyFileW(own_path().c_str(), control.c_str(), FALSE);
  DWORD plain_code = 0, mitigated_code = 0;
  Handle plain = run_control(control, L"--load version.dll", false, false, &plain_code);
  Handle mitigated = run_control(control, L"--load version.dll", true, false, &mitigated_code);
  if (!plain || plain_code != 10)
    return report(kName, Verdict::not_enforced,
                  "a program here without the mitigations does not take a planted version.dll either");
  if (!mitigated || mitigated_code == 10)
    return report(kName, Verdict::not_enforced,
                  "a program here made with PREFER_SYSTEM32 still takes the planted version.dll");
  auto reply = start(program, c.arg);
  if (!reply || !reply->empty()) return report(kName, Verdict::failed, "the start failed: " + reply.value_or("no reply"));
  DWORD child = child_of(c.service.pid, file_name(program));
  if (child == 0) return report(kName, Verdict::not_shown, "the program ended before its modules could be read");
  Sleep(1000);  // let it load what its argument asks for
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, child));
  MODULEENTRY32W module{};
  module.dwSize = sizeof module;
  std::wstring from_system, planted, image;
  for (BOOL more = Module32FirstW(snapshot.h, &module); more; more = Module32NextW(snapshot.h, &module)) {
    if (image.empty()) image = lower(module.szExePath);  // the first module is the program's image
    for (const wchar_t* dll : kPlanted) {
      if (lower(module.szModule) != dll) continue;
      std::wstring path = lower(module.szExePath);
      if (path.starts_with(lower(c.admin_dir))) planted += std::wstring(dll) + L" ";
      else from_system += std::wstring(dll) + L" ";
    }
  }
  stop();
  // From a copy nothing beside the program could load anyway: the check is
  // about a program the service runs in place, as it must from this folder.
  if (!image.empty() && !image.starts_with(lower(c.admin_dir)))
    return report(kName, Verdict::failed, "the service ran " + to_utf8(image) + ", not the program in its administrators-only folder");
  if (!planted.empty()) return report(kName, Verdict::failed, "loaded from beside the program: " + to_utf8(planted));
  if (from_system.empty())
    return report(kName, Verdict::not_shown, "the program loaded none of the planted names; give an argument that makes it");
  report(kName, Verdict::passed, "loaded from System32: " + to_utf8(from_system));
}

bool image_load_bits(HANDLE process, std::string& bits) {
  PROCESS_MITIGATION_IMAGE_LOAD_POLICY policy{};
  if (!GetProcessMitigationPolicy(process, ProcessImageLoadPolicy, &policy, sizeof policy)) {
    bits = "unreadable: " + error_text(GetLastError());
    return false;
  }
  bits = "PreferSystem32Images=" + std::to_string(policy.PreferSystem32Images) +
         " NoRemoteImages=" + std::to_string(policy.NoRemoteImages) +
         " NoLowMandatoryLabelImages=" + std::to_string(policy.NoLowMandatoryLabelImages);
  return policy.PreferSystem32Images && policy.NoRemoteImages && policy.NoLowMandatoryLabelImages;
}

void check_child_mitigations(const Context& c) {
  const char* kName = "child-mitigations";
  auto reply = start(c.program, c.arg);
  if (!reply || !reply->empty()) return report(kName, Verdict::failed, "the start failed: " + reply.value_or("no reply"));
  DWORD child = child_of(c.service.pid, file_name(c.program));
  Handle process(child == 0 ? nullptr : OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, child));
  std::string bits;
  bool on = process && image_load_bits(process.h, bits);
  stop();
  if (!process) return report(kName, Verdict::not_shown, "the program ended before it could be looked at");
  if (on) return report(kName, Verdict::passed, bits);
  // The control: a child this program creates with the same attribute.
  Handle control = run_control(own_path(), L"--sleep", true, true);
  std::string control_bits;
  bool control_on = control && image_load_bits(control.h, control_bits);
  if (control) TerminateProcess(control.h, 0);
  if (!control_on) return report(kName, Verdict::not_enforced, "a child made with these mitigations shows " + control_bits);
  report(kName, Verdict::failed, bits);
}

void check_pipe_identification(const Context&) {
  const char* kName = "pipe-identification";
  std::wstring name = L"\\\\.\\pipe\\orvane-hostcheck-" + random_hex();
  Handle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 512, 512,
                                 0, nullptr));
  if (!server) return report(kName, Verdict::failed, "cannot make a pipe: " + error_text(GetLastError()));
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED connect{};
  connect.hEvent = event.h;
  ConnectNamedPipe(server.h, &connect);
  auto reply = start(name, "");
  if (WaitForSingleObject(event.h, 2000) != WAIT_OBJECT_0) {
    CancelIo(server.h);
    return report(kName, Verdict::passed, "the service never opened a client's pipe: " + reply.value_or("no reply").substr(0, 60));
  }
  // It did connect: whatever it sent must let this side identify it, no more.
  char byte;
  DWORD got = 0;
  ReadFile(server.h, &byte, 0, &got, nullptr);
  if (!ImpersonateNamedPipeClient(server.h))
    return report(kName, Verdict::passed, "the service connected; its token cannot be impersonated");
  HANDLE token = nullptr;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  DWORD size = 0;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size);
    CloseHandle(token);
  }
  RevertToSelf();
  if (level <= SecurityIdentification) return report(kName, Verdict::passed, "the service connected with an identification token");
  report(kName, Verdict::failed, "the service connected with an impersonation level of " + std::to_string(level));
}

// A token like a standard user's: this administrator's, with Administrators
// for denying only and no privileges; for impersonation.
Handle standard_user_token() {
  HANDLE own = nullptr, restricted = nullptr, impersonation = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &own)) return Handle();
  unsigned char admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size);
  SID_AND_ATTRIBUTES disabled{admins, 0};
  if (CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 1, &disabled, 0, nullptr, 0, nullptr, &restricted))
    DuplicateToken(restricted, SecurityImpersonation, &impersonation);
  CloseHandle(own);
  if (restricted != nullptr) CloseHandle(restricted);
  return Handle(impersonation);
}

// What `token` may do to the file or folder at `path` of the rights that change it.
DWORD write_access(const std::wstring& path, HANDLE token) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return 0;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges, granted = 0;
  BOOL status = FALSE;
  AccessCheck(sd, token, MAXIMUM_ALLOWED, &mapping, &privileges, &privileges_size, &granted, &status);
  LocalFree(sd);
  constexpr DWORD kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                           FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
  return status ? granted & kWrite : 0;
}

// The newest folder under `launch` holding a file named `name`: the kept copy.
std::wstring kept_copy(const std::wstring& launch, const std::wstring& name) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((launch + L"\\*").c_str(), &found);
  std::wstring newest;
  FILETIME newest_time{};
  if (search == INVALID_HANDLE_VALUE) return newest;
  do {
    std::wstring candidate = launch + L"\\" + found.cFileName + L"\\" + name;
    if (found.cFileName[0] != L'.' && GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES &&
        CompareFileTime(&found.ftCreationTime, &newest_time) >= 0) {
      newest = candidate;
      newest_time = found.ftCreationTime;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return newest;
}

void check_launch_folder(const Context& c) {
  const char* kName = "launch-folder-private";
  std::wstring program = c.client_dir + L"\\" + file_name(c.program);
  CopyFileW(c.program.c_str(), program.c_str(), FALSE);
  auto reply = start(program, c.arg);
  std::wstring image = child_image(c.service.pid, file_name(program));
  stop();
  if (!reply || !reply->empty()) return report(kName, Verdict::failed, "the start failed: " + reply.value_or("no reply"));
  std::wstring launch = c.service.directory + L"\\launch";
  std::wstring copy = kept_copy(launch, file_name(c.program));
  if (copy.empty())
    return report(kName, Verdict::failed,
                  "the service kept no copy of the program started from a folder everyone may write (none under " +
                      to_utf8(launch) + ")");
  // The child ran that copy, not the client's file.
  if (!image.empty() && lower(image) != lower(copy))
    return report(kName, Verdict::failed, "the child ran " + to_utf8(image) + ", not the copy " + to_utf8(copy));
  Handle user = standard_user_token();
  if (!user) return report(kName, Verdict::failed, "cannot make a standard user's token: " + error_text(GetLastError()));
  // The control: a file only the system may use, opened for writing as that user.
  std::wstring control = c.admin_dir + L"\\system-only.txt";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &sd, nullptr);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  CloseHandle(CreateFileW(control.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS, 0, nullptr));
  LocalFree(sd);
  SetThreadToken(nullptr, user.h);
  Handle control_write(CreateFileW(control.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  std::wstring probe = launch + L"\\hostcheck-" + random_hex();
  Handle planted(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  BOOL made_dir = CreateDirectoryW((probe + L"-dir").c_str(), nullptr);
  RevertToSelf();
  if (made_dir) RemoveDirectoryW((probe + L"-dir").c_str());
  DWORD folder_rights = write_access(launch, user.h), copy_rights = write_access(copy, user.h);
  if (control_write)
    return report(kName, Verdict::not_enforced, "a standard user may write a file only the system is allowed to");
  if (planted || made_dir || folder_rights != 0 || copy_rights != 0) {
    char detail[160];
    std::snprintf(detail, sizeof detail, "a standard user may change them: file made %d, folder made %d, rights on launch 0x%lx, on the copy 0x%lx",
                  planted ? 1 : 0, made_dir ? 1 : 0, folder_rights, copy_rights);
    return report(kName, Verdict::failed, detail);
  }
  report(kName, Verdict::passed, "a standard user can change neither " + to_utf8(launch) + " nor " + to_utf8(copy));
}

void check_oplock(const Context& c) {
  const char* kName = "oplock-does-not-hold-start";
  std::wstring file = c.client_dir + L"\\oplocked-" + file_name(c.program);
  CopyFileW(c.program.c_str(), file.c_str(), FALSE);
  Handle held(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED oplock{};
  oplock.hEvent = event.h;
  if (DeviceIoControl(held.h, FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, nullptr, 0, nullptr, &oplock) ||
      GetLastError() != ERROR_IO_PENDING)
    return report(kName, Verdict::not_enforced, "no batch oplock is granted here: " + error_text(GetLastError()));
  auto began = std::chrono::steady_clock::now();
  auto reply = start(file, c.arg, 15000);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  bool broken = WaitForSingleObject(event.h, 0) == WAIT_OBJECT_0;
  held = Handle();  // acknowledges by closing: a start still waiting goes on
  stop();
  if (!reply) return report(kName, Verdict::failed, "no reply within 15 s while the oplock was held");
  if (!broken)
    return report(kName, Verdict::not_enforced, "the service's open did not break the oplock (replied in " +
                                                    std::to_string(took) + " ms)");
  report(kName, Verdict::passed, "the start replied in " + std::to_string(took) + " ms, its break never acknowledged");
}

void check_redirection_guard(const Context& c) {
  const char* kName = "redirection-guard";
  Handle service(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, c.service.pid));
  if (!service) return report(kName, Verdict::failed, "cannot open the service's process: " + error_text(GetLastError()));
  PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy{};
  if (GetProcessMitigationPolicy(service.h, ProcessRedirectionTrustPolicy, &policy, sizeof policy) &&
      policy.EnforceRedirectionTrust)
    return report(kName, Verdict::passed, "the service does not follow links made by non-administrators");
  // The control: this process turns the guard on and reads it back.
  PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY own{};
  own.EnforceRedirectionTrust = 1;
  PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY read{};
  if (!SetProcessMitigationPolicy(ProcessRedirectionTrustPolicy, &own, sizeof own) ||
      !GetProcessMitigationPolicy(GetCurrentProcess(), ProcessRedirectionTrustPolicy, &read, sizeof read) ||
      !read.EnforceRedirectionTrust)
    return report(kName, Verdict::not_enforced, "this system has no redirection guard to turn on");
  report(kName, Verdict::failed, "the guard is off in the service");
}

// Whether the DACL the system reports for `path` gives Users write access.
bool users_may_write(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return false;
  bool found = false;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry) || static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((ace->Mask & FILE_WRITE_DATA) && IsWellKnownSid(&ace->SidStart, WinBuiltinUsersSid)) found = true;
  }
  LocalFree(sd);
  return found;
}

// A DLL users may write, beside the program in an otherwise administrators-only
// folder: the service must run the program from its private copy, so that the
// child's image, and the folder it loads DLLs from, are not that folder.
void check_folder_entries(const Context& c) {
  const char* kName = "folder-entries";
  std::wstring dir = c.admin_dir + L"\\entries";
  if (!make_directory(dir, L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"))
    return report(kName, Verdict::failed, "cannot make the folder: " + error_text(GetLastError()));
  std::wstring program = dir + L"\\" + file_name(c.program);
  std::wstring dll = dir + L"\\writable.dll";
  CopyFileW(c.program.c_str(), program.c_str(), FALSE);
  CopyFileW((system_directory() + L"\\version.dll").c_str(), dll.c_str(), FALSE);
  PSECURITY_DESCRIPTOR sd = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // Read and write for Users, not inherited: what a careless installer leaves.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019f;;;BU)",
                                                            SDDL_REVISION_1, &sd, nullptr) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
      SetNamedSecurityInfoW(const_cast<wchar_t*>(dll.c_str()), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                            nullptr) != ERROR_SUCCESS) {
    LocalFree(sd);
    return report(kName, Verdict::failed, "cannot grant Users write access to the DLL: " + error_text(GetLastError()));
  }
  LocalFree(sd);
  // The control: the host reports the grant it was given.
  if (!users_may_write(dll))
    return report(kName, Verdict::not_enforced, "the DLL's DACL reads back without the grant for Users");
  auto reply = start(program, c.arg);
  if (!reply || !reply->empty()) return report(kName, Verdict::failed, "the start failed: " + reply.value_or("no reply"));
  std::wstring image = child_image(c.service.pid, file_name(program));
  stop();
  if (image.empty()) return report(kName, Verdict::not_shown, "the program ended before its image could be read");
  if (lower(image).starts_with(lower(dir)))
    return report(kName, Verdict::failed, "the service ran the program in place beside a DLL users may write");
  report(kName, Verdict::passed, "beside a DLL users may write, the service ran " + to_utf8(image));
}

// The audit trail's records reach the Application log under the service's
// event source: one record reported the way the service reports its own (a
// child's end, id 3001 of its message table, with a marker for the child's
// process id so that no real record can be mistaken for it) must be read back
// from the newest records. Wine's event log accepts every report and keeps
// none, so there the record is not shown.
void check_event_log(const Context&) {
  const char* kName = "event-log";
  constexpr DWORD kChildEnded = 3001;
  constexpr WORD kCategoryChild = 3;
  constexpr int kRecordsRead = 500;
  const std::wstring source_name = to_utf16(orvane::identity::kServiceName);
  const std::wstring marker = L"OrvaneHostCheck-" + random_hex();
  HANDLE source = RegisterEventSourceW(nullptr, source_name.c_str());
  if (source == nullptr)
    return report(kName, Verdict::failed, "cannot register the event source: " + error_text(GetLastError()));
  LPCWSTR strings[] = {marker.c_str(), L"0"};
  BOOL reported = ReportEventW(source, EVENTLOG_INFORMATION_TYPE, kCategoryChild, kChildEnded, nullptr, 2, 0, strings,
                               nullptr);
  DWORD report_error = GetLastError();
  DeregisterEventSource(source);
  if (!reported) return report(kName, Verdict::failed, "the record was not reported: " + error_text(report_error));
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  if (log == nullptr)
    return report(kName, Verdict::not_shown, "the Application log cannot be opened: " + error_text(GetLastError()));
  std::vector<unsigned char> buffer(64 * 1024);
  int read = 0;
  bool found = false;
  DWORD end_error = ERROR_SUCCESS;
  while (!found && read < kRecordsRead) {
    const int before = read;
    DWORD got = 0, needed = 0;
    if (!ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &got, &needed)) {
      end_error = GetLastError();
      if (end_error == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
        buffer.resize(needed);
        continue;
      }
      break;
    }
    // `got` bytes of whole records, each `Length` long: the fixed part, then
    // the source's name, and the insertion strings at StringOffset.
    for (DWORD at = 0; !found && read < kRecordsRead && at + sizeof(EVENTLOGRECORD) <= got;) {
      const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
      if (record->Length < sizeof(EVENTLOGRECORD) || at + record->Length > got) break;
      ++read;
      const auto* text = reinterpret_cast<const wchar_t*>(buffer.data() + at + sizeof(EVENTLOGRECORD));
      const size_t text_chars = (record->Length - sizeof(EVENTLOGRECORD)) / sizeof(wchar_t);
      const std::wstring record_source(text, wcsnlen(text, text_chars));
      if ((record->EventID & 0xffff) == kChildEnded && lower(record_source) == lower(source_name) &&
          record->NumStrings >= 1 && record->StringOffset < record->Length) {
        const auto* first = reinterpret_cast<const wchar_t*>(buffer.data() + at + record->StringOffset);
        const size_t first_chars = (record->Length - record->StringOffset) / sizeof(wchar_t);
        found = std::wstring(first, wcsnlen(first, first_chars)) == marker;
      }
      at += record->Length;
    }
    if (read == before) break;
  }
  CloseEventLog(log);
  if (found)
    return report(kName, Verdict::passed,
                  "the record of " + to_utf8(source_name) + " was read back among the newest " + std::to_string(read));
  if (read == 0)
    return report(kName, Verdict::not_shown,
                  "the report was accepted, but the Application log gave no record back: " + error_text(end_error));
  report(kName, Verdict::not_shown,
         "the report was accepted, but its record is not among the newest " + std::to_string(read) + " read back");
}

// The modes the controls run this program in.
int control_mode(const std::wstring& mode, const std::wstring& value) {
  if (mode == L"--load") {
    // 10: the DLL came from this program's own folder; 11: from elsewhere; 12: none.
    HMODULE module = LoadLibraryW(value.c_str());
    if (module == nullptr) return 12;
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring own = own_path();
    return lower(std::wstring(path, n)).starts_with(lower(own.substr(0, own.find_last_of(L'\\') + 1))) ? 10 : 11;
  }
  Sleep(30000);  // --sleep
  return 0;
}

}  // namespace

// True while the service has a child process: the managed program a client
// started, which the checks' starts and stops would end.
bool service_has_child(DWORD service) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.h, &entry); more; more = Process32NextW(snapshot.h, &entry))
    if (entry.th32ParentProcessID == service) return true;
  return false;
}

// Removes a folder the check made: a copy's image is released a moment after
// its process ends, so a few tries over 5 s; what is left then is scheduled
// for removal at reboot (files first, then their folders).
void remove_created(const std::wstring& dir) {
  for (int attempt = 0; attempt < 20 && GetFileAttributesW(dir.c_str()) != INVALID_FILE_ATTRIBUTES; ++attempt) {
    remove_tree(dir);
    if (GetFileAttributesW(dir.c_str()) != INVALID_FILE_ATTRIBUTES) Sleep(250);
  }
  if (GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  std::error_code ignored;
  std::vector<std::wstring> left;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    left.push_back(it->path().wstring());
  for (auto entry = left.rbegin(); entry != left.rend(); ++entry)
    MoveFileExW(entry->c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  MoveFileExW(dir.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  std::fprintf(stderr, "%s: left for removal at reboot\n", to_utf8(dir).c_str());
}

int wmain(int argc, wchar_t** argv) {
  bool accept_unconfirmed = argc >= 2 && std::wstring(argv[1]) == L"--accept-unconfirmed";
  if (accept_unconfirmed) {
    --argc;
    ++argv;
  } else if (argc >= 2 && std::wstring(argv[1]).starts_with(L"--")) {
    return control_mode(argv[1], argc >= 3 ? argv[2] : L"");
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr,
                 "usage: OrvaneHostCheck.exe [--accept-unconfirmed] <pinned program> [argument that keeps it running]\n");
    return kExitUsage;
  }
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  Context c;
  wchar_t full[MAX_PATH];
  DWORD n = GetFullPathNameW(argv[1], MAX_PATH, full, nullptr);
  c.program = std::wstring(full, n);
  c.arg = argc == 3 ? to_utf8(argv[2]) : std::string();
  auto service = find_service();
  if (!service || service->pid == 0) {
    std::fprintf(stderr, "OrvaneHelperService is not installed and running here\n");
    return kExitCannotRun;
  }
  c.service = *service;
  if (service_has_child(c.service.pid)) {
    std::fprintf(stderr, "the service runs a managed program, which the check would end: stop it first (POST /stop)\n");
    return kExitCannotRun;
  }
  std::wstring tag = random_hex();
  c.admin_dir = environment(L"ProgramData", L"C:\\ProgramData") + L"\\OrvaneHostCheck-" + tag;
  c.client_dir = environment(L"TEMP", L"C:\\Windows\\Temp") + L"\\OrvaneHostCheck-" + tag;
  if (!make_directory(c.admin_dir, L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)") ||
      !make_directory(c.client_dir, L"D:P(A;OICI;FA;;;WD)")) {
    std::fprintf(stderr, "cannot make the check's folders (run as an administrator): error %lu\n", GetLastError());
    remove_tree(c.admin_dir);
    remove_tree(c.client_dir);
    return kExitCannotRun;
  }
  const std::function<void(const Context&)> checks[] = {check_system_dlls_first, check_child_mitigations,
                                                        check_pipe_identification, check_launch_folder,
                                                        check_oplock, check_redirection_guard,
                                                        check_folder_entries, check_event_log};
  for (const auto& check : checks) check(c);
  stop();
  remove_created(c.admin_dir);
  remove_created(c.client_dir);
  if (failures != 0) return kExitFailed;
  if (unconfirmed != 0 && !accept_unconfirmed) return kExitUnconfirmed;
  return kExitPassed;
}
