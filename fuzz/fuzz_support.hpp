// Helpers shared by the fuzz targets: a route table whose handlers launch
// nothing, and a check that ends the run with a message when an invariant fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/function_routes.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::fuzz {

// Aborts (libFuzzer records the input) when `ok` is false.
inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Deterministic handlers: the reply depends only on the request, so two runs
// over the same bytes must give the same replies.
inline std::string fake_start(hub::StartParams params) {
  return "start:" + std::to_string(params.path.size()) + ":" + std::to_string(params.arg.size());
}
inline std::string fake_stop() { return {}; }
inline std::shared_ptr<const std::string> fake_logs() {
  return std::make_shared<const std::string>("line one\nline two\n");
}

inline const hub::RouteTable& fake_route_table() {
  static hub::test::FunctionRoutes handlers(fake_start, fake_stop, fake_logs);
  static const hub::RouteTable table(handlers);
  return table;
}

}  // namespace orvane::fuzz
