// service_exit_waiter NAME [TIMEOUT_MS]: waits for the process of the installed
// service NAME to end and tells how it ended. Wine's service manager does not
// notice a service process ending, so the tests watch the process itself.
//
// Prints "pid N" as soon as the process is open (send the stop control after
// that line), then "exit 0xXXXXXXXX" with the process's exit status and
// "state S" with the state the service manager shows afterwards.
// Exit status: 0 done, 2 usage or system error, 3 timed out.
#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

int failed(const char* what) {
  std::fprintf(stderr, "service_exit_waiter: %s failed: %lu\n", what, GetLastError());
  return 2;
}

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: service_exit_waiter NAME [TIMEOUT_MS]\n");
    return 2;
  }
  DWORD timeout = argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) : 30000;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return failed("OpenSCManager");
  SC_HANDLE service = OpenServiceA(manager, argv[1], SERVICE_QUERY_STATUS);
  if (service == nullptr) return failed("OpenService");

  SERVICE_STATUS_PROCESS status{};
  ULONGLONG deadline = GetTickCount64() + timeout;
  while (true) {
    if (!query(service, status)) return failed("QueryServiceStatusEx");
    if (status.dwProcessId != 0) break;
    if (GetTickCount64() > deadline) {
      std::fprintf(stderr, "service_exit_waiter: no process for the service\n");
      return 3;
    }
    Sleep(10);
  }
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
  if (process == nullptr) return failed("OpenProcess");
  std::printf("pid %lu\n", status.dwProcessId);
  std::fflush(stdout);

  if (WaitForSingleObject(process, timeout) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "service_exit_waiter: the service process did not end\n");
    return 3;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return failed("GetExitCodeProcess");
  std::printf("exit 0x%08lx\n", code);
  if (query(service, status)) std::printf("state %lu\n", status.dwCurrentState);
  std::fflush(stdout);
  return 0;
}
#else
#include <cstdio>

// The service manager it talks to exists only on Windows.
int main() {
  std::fprintf(stderr, "service_exit_waiter: Windows only\n");
  return 2;
}
#endif
