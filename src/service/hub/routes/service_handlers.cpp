// The route handlers of the running service.
#include "service/hub/supervision/log_buffer.hpp"
#include "service/hub/supervision/process_slot.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::hub {

RouteHandlers service_handlers() {
  return RouteHandlers{
      [](StartParams params) { return start_process(std::move(params)); },
      [] { return stop_process(); },
      [] { return collect_logs(); },
  };
}

}  // namespace orvane::hub
