/*
 * Opens the control listener on an endpoint and then keeps the calling thread; a failed open goes
 * to os::fatal with the address, port and cause in one line.
 */
#include "service/hub/control_server.hpp"

#include "service/hub/os.hpp"
#include "service/hub/runtime.hpp"

namespace orvane::hub {

std::string bind_failure_message(const ControlEndpoint& endpoint, const std::string& cause) {
  // The first octet sits in the highest byte, so 0x7F000001 is written as 127.0.0.1.
  std::string address = std::to_string(endpoint.address >> 24) + "." + std::to_string((endpoint.address >> 16) & 255) +
                        "." + std::to_string((endpoint.address >> 8) & 255) + "." +
                        std::to_string(endpoint.address & 255);
  return "error binding to " + address + ":" + std::to_string(endpoint.port) +
         ": error creating server listener: " + cause;
}

void run_control_server(Runtime& runtime) { run_control_server(runtime, CONTROL_ENDPOINT); }

void run_control_server(Runtime&, const ControlEndpoint& endpoint) {
  auto listener = os::open_listener(endpoint.address, endpoint.port, endpoint.backlog);
  // The function returns no result, so a bind failure is reported here.
  if (!listener) os::fatal(bind_failure_message(endpoint, os::describe(listener.error())));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // replaced by the real server
}

}  // namespace orvane::hub
