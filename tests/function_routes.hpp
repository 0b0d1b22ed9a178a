// Route handlers made of plain functions, for the tests and fuzzers that route
// requests without supervision behind them: the requester is not passed on.
#pragma once

#include <memory>
#include <string>

#include "service/hub/routes/router.hpp"

namespace orvane::hub::test {

class FunctionRoutes final : public RouteHandlers {
 public:
  using Start = std::string (*)(StartParams);
  using Stop = std::string (*)();
  using Logs = std::shared_ptr<const std::string> (*)();

  FunctionRoutes(Start start, Stop stop, Logs logs) : start_(start), stop_(stop), logs_(logs) {}

  std::string start(StartParams params, const os::ConnectionOwner&) override { return start_(std::move(params)); }
  std::string stop(const os::ConnectionOwner&) override { return stop_(); }
  std::shared_ptr<const std::string> logs() override { return logs_(); }

 private:
  Start start_;
  Stop stop_;
  Logs logs_;
};

}  // namespace orvane::hub::test
