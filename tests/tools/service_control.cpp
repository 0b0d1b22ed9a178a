// service_control NAME CODE: sends control CODE to the installed service NAME
// with ControlService and prints "result R state S": R is 0 when the call
// succeeded and its error code otherwise, S the state in the returned status.
// Exit status: 0 when the call was made, 2 on usage or setup errors.
#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: service_control NAME CODE\n");
    return 2;
  }
  DWORD code = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return 2;
  SC_HANDLE service = OpenServiceA(manager, argv[1],
                                   SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_PAUSE_CONTINUE |
                                       SERVICE_USER_DEFINED_CONTROL | SERVICE_STOP);
  if (service == nullptr) {
    std::fprintf(stderr, "service_control: OpenService failed: %lu\n", GetLastError());
    return 2;
  }
  SERVICE_STATUS status{};
  DWORD result = ControlService(service, code, &status) ? 0 : GetLastError();
  std::printf("result %lu state %lu\n", result, status.dwCurrentState);
  std::fflush(stdout);
  return 0;
}
#else
#include <cstdio>

// The service manager it talks to exists only on Windows.
int main() {
  std::fprintf(stderr, "service_control: Windows only\n");
  return 2;
}
#endif
