// The service's composition root, shared by both hosts: what the service does
// from the moment its host has been started by the service manager. It builds
// the service's supervision (the process slot, the log buffer, the hashing
// gate and the audit trail) and the runtime, tells the service manager through
// the host that the service runs, and serves the control interface with the
// route table over that supervision. The hosts (src/service/windows,
// src/service/posix) keep only their service manager's protocol and call
// service_main on the service thread.
#pragma once

#include <functional>
#include <memory>

#include "service/hub/os/audit_log.hpp"
#include "service/hub/result.hpp"
#include "service/hub/routes/router.hpp"
#include "service/hub/supervision/audit.hpp"
#include "service/hub/supervision/log_buffer.hpp"
#include "service/hub/supervision/process_slot.hpp"
#include "service/hub/supervision/verification.hpp"

namespace orvane::hub {

class Runtime;

// The host's report to its service manager that the service runs (Windows:
// the control handler's registration and SERVICE_RUNNING; natively READY=1),
// made once, before anything is served.
using RegisterService = std::function<Result<void>()>;

// Everything one service supervises, built in dependency order and ended in
// the reverse (the child first, the audit trail's queue written last), and the
// route handlers over it. Nothing of it is process-wide: two of them in one
// process are two independent services' (tests make them so).
class ServiceSupervision final : public RouteHandlers {
 public:
  // `hashing` starts hash at once at most; records go to `log`.
  ServiceSupervision(std::unique_ptr<os::AuditLog> log, unsigned hashing);

  std::string start(StartParams params, const os::ConnectionOwner& requester) override;
  std::string stop(const os::ConnectionOwner& requester) override;
  std::shared_ptr<const std::string> logs() override;

  AuditTrail& audit() { return audit_; }
  LogBuffer& log_buffer() { return *log_; }
  ProcessSlot& slot() { return slot_; }
  // The route table over these handlers.
  const RouteTable& routes() const { return routes_; }

 private:
  AuditTrail audit_;
  std::shared_ptr<LogBuffer> log_;
  HashGate gate_;
  ProcessSlot slot_;
  const RouteTable routes_{*this};
};

// Builds the service's supervision and runtime and blocks the calling thread
// on run_service, then shuts the runtime down (the supervision after it, so no
// route work outlives what it uses). A runtime that cannot be built and the
// outcome of run_service are dropped: nothing is reported, and the host
// decides what its process does next. From here on, a fatal error leaves an
// audit record of its reason before the process fails fast.
void service_main(const RegisterService& register_service);

// register_service, then the control server for the life of the process: what
// earlier runs left of private program copies is removed, the service's start
// is recorded in `supervision`'s audit trail, and CONTROL_ENDPOINT is served
// on `runtime` with its routes. Ends with the registration's failure (nothing
// is served then), or with success should the server return.
Result<void> run_service(Runtime& runtime, ServiceSupervision& supervision, const RegisterService& register_service);

// The service's runtime: `workers` I/O workers (at least one), and a start
// pool with one thread for each start that may hash at once and one more.
Result<std::unique_ptr<Runtime>> create_service_runtime(unsigned workers);

}  // namespace orvane::hub
