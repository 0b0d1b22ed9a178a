#include "service/windows/host_service.hpp"

#include <atomic>
#include <string>
#include <vector>

#include "service/host.hpp"
#include "service/hub/fatal.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/os/audit_log.hpp"
#include "service/hub/service_main.hpp"
#include "service/hub/supervision/audit.hpp"
#include "service/windows/host_error.hpp"
#include "service/windows/text.hpp"

namespace orvane::windows {

namespace {
// The status handle, for the one report the stop control makes.
std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};
}  // namespace

Result<void> dispatch_service() {
  std::wstring name = to_utf16(SERVICE_NAME);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return {};
  return fail(os::last_error());
}

void WINAPI service_main(DWORD argument_count, LPWSTR* arguments) {
  // The service takes no start parameters; whatever the service manager passes
  // is kept, unread, until the service's run ends.
  [[maybe_unused]] std::vector<std::wstring> start_arguments;
  for (DWORD i = 0; i < argument_count && arguments != nullptr; ++i) {
    start_arguments.emplace_back(arguments[i] != nullptr ? arguments[i] : L"");
  }
  hub::service_main(register_service);
  // No status follows: the service manager is never told SERVICE_STOPPED, and the
  // process stays in the dispatcher until a stop control ends it.
}

Result<void> register_service() {
  std::wstring name = to_utf16(SERVICE_NAME);
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name.c_str(), service_control_handler, nullptr);
  if (handle == nullptr) return fail(os::last_error());
  status_handle.store(handle);
  SERVICE_STATUS status = running_status();
  if (!SetServiceStatus(handle, &status)) return fail(os::last_error());
  return {};
}

SERVICE_STATUS running_status() {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_RUNNING;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = 0;
  status.dwWaitHint = 0;
  return status;
}

DWORD WINAPI service_control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // SERVICE_STOPPED first: the service manager then sees a stop, not a
      // process that ended unexpectedly, and runs no recovery action.
      if (SERVICE_STATUS_HANDLE handle = status_handle.load()) {
        SERVICE_STATUS status = running_status();
        status.dwCurrentState = SERVICE_STOPPED;
        status.dwControlsAccepted = 0;
        SetServiceStatus(handle, &status);
      }
      // The audit trail's stopping record, written at once: the process ends next.
      os::open_audit_log()->write(hub::audit::service_stopping());
      ExitProcess(0);
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace orvane::windows

namespace orvane {

Result<void, HostError> run_host() {
  // The hub's units end the process through the OS layer's fail-fast.
  hub::set_fatal_handler(os::fatal);
  auto outcome = windows::dispatch_service();
  if (!outcome) return Failure<HostError>{HostError{outcome.error().code, {}}};
  return {};
}

std::string render_host_error(const HostError& error) { return windows::render_winapi_error(error.code); }

void write_standard_error(const std::string& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace orvane
