// Placeholder entry point until the service host lands: runs the control server.
#include "service/hub/control_server.hpp"
#include "service/hub/os.hpp"
#include "service/hub/runtime.hpp"

int main() {
  auto runtime = orvane::hub::Runtime::create(orvane::os::logical_processor_count());
  if (!runtime) return 1;
  orvane::hub::run_control_server(**runtime);
  return 0;
}
