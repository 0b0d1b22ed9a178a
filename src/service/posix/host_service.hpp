// The native service host: the service run under a Linux service manager that
// speaks the notification protocol. It mirrors the Windows host: READY=1 where
// SERVICE_RUNNING is reported, SIGTERM where the stop control arrives. What the
// service does once it runs is hub::service_main's (service/hub/service_main.hpp).
#pragma once

#include "service/hub/result.hpp"
#include "service/posix/host_notify.hpp"

namespace orvane::posix {

// The message that tells the service manager the service runs.
inline constexpr std::string_view kReadyMessage = "READY=1";

// Makes SIGTERM end the process at once with exit status 0: no clean-up, no
// exit handlers, the managed child left running. Installed before anything else
// so that a stop during start-up ends the same way.
Result<void> install_stop_handler();

// Sends READY=1, once, before the control server binds its socket: the host's
// register_service for hub::run_service.
Result<void> register_service(const NotifySocket& manager);

}  // namespace orvane::posix
