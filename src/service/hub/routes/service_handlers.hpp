// The route handlers of the running service: the routes reach process
// supervision and the log buffer through them.
#pragma once

#include "service/hub/routes/router.hpp"

namespace orvane::hub {

// start_process, stop_process and collect_logs.
RouteHandlers service_handlers();

}  // namespace orvane::hub
