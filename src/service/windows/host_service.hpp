// The Windows service host: the dispatcher hand-off of `main`, the control
// handler and the one status report. What the service does on its thread is
// hub::service_main's (service/hub/service_main.hpp).
#pragma once

#include <windows.h>

#include <string_view>

#include "service/hub/result.hpp"
#include "service_identity.hpp"

namespace orvane::windows {

// The name the service is installed and registered under: "OrvaneHelperService"
// unless the build names it otherwise (ORVANE_SERVICE_NAME).
inline constexpr std::string_view SERVICE_NAME = identity::kServiceName;

// Hands a one-entry service table (SERVICE_NAME -> service_main) to
// StartServiceCtrlDispatcherW and waits inside it for the life of the service.
// Fails with GetLastError when the process was not started by the service
// manager (1063) or the dispatcher cannot run.
Result<void> dispatch_service();

// The dispatcher's entry for the service, run on the service thread: copies the
// start arguments, which are never used, and runs hub::service_main with
// register_service until the service's run ends.
void WINAPI service_main(DWORD argument_count, LPWSTR* arguments);

// Registers service_control_handler and reports SERVICE_RUNNING; fails with the
// failing call's error.
Result<void> register_service();

// The SERVICE_RUNNING record: own process, accepting stop and nothing else.
SERVICE_STATUS running_status();

// The HandlerEx function. Stop reports SERVICE_STOPPED (once the service is
// registered), so that the service manager's failure actions are kept for real
// failures, and ends the process at once with exit status 0 (nothing is cleaned
// up or stopped first: a managed child keeps running); interrogate answers
// NO_ERROR without reporting again; every other control is
// ERROR_CALL_NOT_IMPLEMENTED. Only `control` decides.
DWORD WINAPI service_control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

}  // namespace orvane::windows
