#include "service/hub/service_main.hpp"

#include "service/hub/http/control_server.hpp"
#include "service/hub/http/runtime.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/os/os_process.hpp"
#include "service/hub/routes/router.hpp"
#include "service/hub/supervision/log_buffer.hpp"
#include "service/hub/supervision/process_slot.hpp"
#include "service/hub/supervision/verification.hpp"

namespace orvane::hub {

void service_main(const RegisterService& register_service) {
  auto runtime = create_service_runtime(os::logical_processor_count());
  if (!runtime) return;
  [[maybe_unused]] auto outcome = run_service(**runtime, register_service);
  (*runtime)->shutdown();
}

Result<void> run_service(Runtime& runtime, const RegisterService& register_service) {
  if (auto registered = register_service(); !registered) return registered;
  // Private program copies of an earlier run whose children outlived it. Only
  // Windows leaves any; natively a copy is a memfd, gone with the last process
  // that holds it, and the call does nothing.
  os::remove_leftover_copies();
  run_control_server(runtime, service_routes());
  return {};
}

Result<std::unique_ptr<Runtime>> create_service_runtime(unsigned workers) {
  // Verification bounds how many starts hash at once (hashing_slots()). The
  // start pool only gives that bound its threads: one for each slot, and one
  // for a start that has hashed and ends the previous child or launches while
  // the others hash. Starts beyond them wait in the pool's queue, holding no
  // thread; a larger pool would only park more threads at the hashing gate.
  return Runtime::create(workers, hashing_slots() + 1);
}

const RouteTable& service_routes() {
  static const RouteTable* const table = new RouteTable(RouteHandlers{start_process, stop_process, collect_logs});
  return *table;
}

}  // namespace orvane::hub
