// The asynchronous runtime that carries the control server: one io_context run by
// a fixed number of worker threads. Connection tasks and route handlers run on
// these workers; the accept loop runs on the thread that calls
// run_control_server (the service thread).
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "service/hub/result.hpp"

namespace boost::asio {
class io_context;
}

namespace orvane::hub {

class Runtime {
 public:
  // Starts `workers` worker threads (at least one). Fails with the system error
  // if a thread cannot be started; the threads already started are then joined.
  static Result<std::unique_ptr<Runtime>> create(unsigned workers);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return *context_; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // Drops the tasks still pending and joins the worker threads.
  void shutdown();

 private:
  Runtime();
  std::unique_ptr<boost::asio::io_context> context_;
  std::vector<std::thread> workers_;
};

}  // namespace orvane::hub
