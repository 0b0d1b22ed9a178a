#include "service/hub/service_main.hpp"

#include "service/hub/expected_digest.hpp"
#include "service/hub/fatal.hpp"
#include "service/hub/http/control_server.hpp"
#include "service/hub/http/runtime.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/os/os_process.hpp"

namespace orvane::hub {

ServiceSupervision::ServiceSupervision(std::unique_ptr<os::AuditLog> log, unsigned hashing)
    : audit_(std::move(log)), log_(std::make_shared<LogBuffer>()), gate_(hashing), slot_(log_, gate_, audit_) {}

std::string ServiceSupervision::start(StartParams params, const os::ConnectionOwner& requester) {
  return slot_.start(std::move(params), requester);
}

std::string ServiceSupervision::stop(const os::ConnectionOwner& requester) { return slot_.stop(requester); }

std::shared_ptr<const std::string> ServiceSupervision::logs() { return log_->collect(); }

namespace {

// The fatal path once the service runs: the reason is written to the system's
// log at once (no queue: the process ends next), then the OS layer fails fast.
[[noreturn]] void record_and_fail_fast(std::string_view message, std::source_location where) {
  try {
    os::open_audit_log()->write(audit::fatal_error(message));
  } catch (...) {
    // Memory for the record may be what ran out: fail fast without it.
  }
  os::fatal(message, where);
}

}  // namespace

void service_main(const RegisterService& register_service) {
  set_fatal_handler(record_and_fail_fast);
  ServiceSupervision supervision(os::open_audit_log(), hashing_slots());
  auto runtime = create_service_runtime(os::logical_processor_count());
  if (!runtime) return;
  [[maybe_unused]] auto outcome = run_service(**runtime, supervision, register_service);
  (*runtime)->shutdown();
}

Result<void> run_service(Runtime& runtime, ServiceSupervision& supervision, const RegisterService& register_service) {
  if (auto registered = register_service(); !registered) return registered;
  // Private program copies of an earlier run whose children outlived it. Only
  // Windows leaves any; natively a copy is a memfd, gone with the last process
  // that holds it, and the call does nothing.
  os::remove_leftover_copies();
  supervision.audit().record_service(
      audit::service_started(ORVANE_VERSION, expected_digest(), expected_size(), CONTROL_ENDPOINT.port));
  run_control_server(runtime, supervision.routes());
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

}  // namespace orvane::hub
