// Runs the control server with the service's route handlers on 127.0.0.1:PORT,
// outside any service manager, for tests and benchmarks of the HTTP layer.
//   control_server_probe PORT [WORKERS]
#include <cstdlib>

#include "service/hub/http/control_server.hpp"
#include "service/hub/http/runtime.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/service_main.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  orvane::hub::ControlEndpoint endpoint = orvane::hub::CONTROL_ENDPOINT;
  endpoint.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  unsigned workers = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : orvane::os::logical_processor_count();
  auto runtime = orvane::hub::create_service_runtime(workers);
  if (!runtime) return 1;
  orvane::hub::ServiceSupervision supervision(orvane::os::open_audit_log(), orvane::hub::hashing_slots());
  orvane::hub::run_control_server(**runtime, supervision.routes(), endpoint);
  return 0;
}
