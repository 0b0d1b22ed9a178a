// The native service host: the service run under a Linux service manager that
// speaks the notification protocol. It mirrors the Windows host: READY=1 where
// SERVICE_RUNNING is reported, SIGTERM where the stop control arrives.
#pragma once

#include "service/hub/result.hpp"
#include "service/posix/host_notify.hpp"

namespace orvane::hub {
class Runtime;
}

namespace orvane::posix {

// The message that tells the service manager the service runs.
inline constexpr std::string_view kReadyMessage = "READY=1";

// Makes SIGTERM end the process at once with exit status 0: no clean-up, no
// exit handlers, the managed child left running. Installed before anything else
// so that a stop during start-up ends the same way.
Result<void> install_stop_handler();

// Builds the runtime with one worker per logical processor and runs run_service
// on the calling thread. Every failure here is dropped.
void service_main(const NotifySocket& manager);

// register_service, then the control server for the life of the process. Ends
// with the notification's failure, or with success if the server ever returns.
Result<void> run_service(hub::Runtime& runtime, const NotifySocket& manager);

// Sends READY=1, once, before the control server binds its socket.
Result<void> register_service(const NotifySocket& manager);

}  // namespace orvane::posix
