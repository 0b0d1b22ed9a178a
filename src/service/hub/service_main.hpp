// The service's composition root, shared by both hosts: what the service does
// from the moment its host has been started by the service manager. It builds
// the runtime, tells the service manager through the host that the service
// runs, and serves the control interface with the route table of process
// supervision. The hosts (src/service/windows, src/service/posix) keep only
// their service manager's protocol and call service_main on the service thread.
#pragma once

#include <functional>
#include <memory>

#include "service/hub/result.hpp"

namespace orvane::hub {

class RouteTable;
class Runtime;

// The host's report to its service manager that the service runs (Windows:
// the control handler's registration and SERVICE_RUNNING; natively READY=1),
// made once, before anything is served.
using RegisterService = std::function<Result<void>()>;

// Builds the service's runtime and blocks the calling thread on run_service,
// then shuts the runtime down. A runtime that cannot be built and the outcome
// of run_service are dropped: nothing is reported, and the host decides what
// its process does next.
void service_main(const RegisterService& register_service);

// register_service, then the control server for the life of the process: what
// earlier runs left of private program copies is removed, and CONTROL_ENDPOINT
// is served on `runtime` with service_routes(). Ends with the registration's
// failure (nothing is served then), or with success should the server return.
Result<void> run_service(Runtime& runtime, const RegisterService& register_service);

// The service's runtime: `workers` I/O workers (at least one), and a start
// pool with one thread for each start that may hash at once and one more.
Result<std::unique_ptr<Runtime>> create_service_runtime(unsigned workers);

// The service's route table, its routes served by process supervision and the
// log buffer. Built on first use and never freed: connections, and route work
// still running on the pools, hold it until the process ends.
const RouteTable& service_routes();

}  // namespace orvane::hub
