/*
 * Names the supervision and log buffer functions that serve as the routes' start, stop and logs
 * operations.
 */
#include "service/hub/routes/service_handlers.hpp"

#include "service/hub/supervision/log_buffer.hpp"
#include "service/hub/supervision/process_slot.hpp"

namespace orvane::hub {

RouteHandlers service_handlers() { return RouteHandlers{start_process, stop_process, collect_logs}; }

}  // namespace orvane::hub
