// The service host: how this platform's service manager starts, controls and ends
// the service. One implementation per platform (src/service/windows/host_*.cpp,
// src/service/posix/host_*.cpp), chosen by the build; `main` only calls run_host.
// What the service does once its manager has started it is the same on both:
// hub::service_main (service/hub/service_main.hpp).
#pragma once

#include <string>

#include "service/hub/result.hpp"

namespace orvane {

// Why the program could not be run as a service: the system error of the call
// that connects to the service manager, and what was being attempted when no
// system error says it (the native host names a missing NOTIFY_SOCKET this way).
struct HostError {
  int code = 0;        // the system's error code; 0 when there is none
  std::string reason;  // empty when the code says everything
};

// Hands the process to the service manager and returns only when the service
// manager lets it go (success) or cannot be reached at all (failure). A running
// service ends its process from inside instead: exit status 0 on a stop, the
// fail-fast status on a fatal error.
Result<void, HostError> run_host();

// The text of the error line that follows "Error: ".
std::string render_host_error(const HostError& error);

// Writes `text` to standard error as it is, in one write: no line-end translation.
void write_standard_error(const std::string& text);

}  // namespace orvane
