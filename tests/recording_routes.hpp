// A route table for the engine tests whose handlers record what reached them
// instead of launching anything: start answers "started", stop "", logs "log\n".
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "service/hub/http/engine.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::hub::test_routes {

inline std::vector<StartParams>& started() {
  static std::vector<StartParams> params;
  return params;
}

inline const RouteTable& recording_table() {
  static const RouteTable t(RouteHandlers{
      [](StartParams p) {
        started().push_back(p);
        return std::string("started");
      },
      [] { return std::string(); }, [] { return std::make_shared<const std::string>("log\n"); }});
  return t;
}

// Keeps the requests an engine hands off until the test routes them (on
// recording_table() unless told otherwise) and brings their replies back, as
// the session's pools do, later and outside receive().
struct HandedRequests {
  const RouteTable* routes = &recording_table();
  std::deque<std::unique_ptr<PendingRequest>> queue;
  std::size_t taken = 0;  // in all

  template <class Engine>
  void take(Engine& engine) {
    for (auto& request : engine.take_requests()) {
      ++taken;
      queue.push_back(std::move(request));
    }
  }

  // Routes the oldest request kept and completes it; false when none is kept.
  template <class Engine>
  bool complete_next(Engine& engine, std::string& out) {
    if (queue.empty()) return false;
    std::unique_ptr<PendingRequest> request = std::move(queue.front());
    queue.pop_front();
    engine.complete(request->id, request->route(*routes), out);
    return true;
  }

  // Routes and completes every request handed off, those handed off on the
  // way included.
  template <class Engine>
  void complete_all(Engine& engine, std::string& out) {
    take(engine);
    while (complete_next(engine, out)) take(engine);
  }
};

}  // namespace orvane::hub::test_routes
