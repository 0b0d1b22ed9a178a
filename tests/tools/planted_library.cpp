// A library that a client plants beside a copy of the managed program. When
// anything loads it, it leaves a marker file beside itself, named after itself
// with ".ran" appended, so that a test can tell whether its code ever ran.
#ifdef _WIN32
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 8];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  lstrcatW(path, L".ran");
  HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  return TRUE;
}

// Something to import, for a program that links against this library.
extern "C" __declspec(dllexport) int planted_function() { return 42; }
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {
__attribute__((constructor)) void leave_marker() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&leave_marker), &info) == 0 || info.dli_fname == nullptr) return;
  std::string marker = std::string(info.dli_fname) + ".ran";
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}
}  // namespace
#endif
