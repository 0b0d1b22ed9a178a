// A route table for the engine tests whose handlers record what reached them
// instead of launching anything: start answers "started", stop "", logs "log\n".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/hub/routes/router.hpp"
#include "function_routes.hpp"

namespace orvane::hub::test_routes {

inline std::vector<StartParams>& started() {
  static std::vector<StartParams> params;
  return params;
}

inline const RouteTable& recording_table() {
  static test::FunctionRoutes handlers(
      [](StartParams p) {
        started().push_back(p);
        return std::string("started");
      },
      [] { return std::string(); }, [] { return std::make_shared<const std::string>("log\n"); });
  static const RouteTable t(handlers);
  return t;
}

}  // namespace orvane::hub::test_routes
