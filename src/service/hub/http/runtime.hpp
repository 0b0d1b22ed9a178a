// The asynchronous runtime that carries the control server: the I/O workers,
// and two pools for route work that can block, one for starts and one for the
// rest. Connection tasks (parsing, routing, writing) run on the workers and
// never block them; handlers that read files, launch or wait run on the pools
// and post their replies back to the connection's executor.
//
// Natively each worker has an io_context of its own, run by its one thread,
// and accepts its own connections (listener.hpp); a connection lives on its
// worker's context for good, with no lock or hand-over between workers: one
// context shared by all of them would make every worker wait on its one
// reactor and its one handler queue. On Windows every worker runs the one
// io_context, whose completion port hands each completion to a waiting worker
// with no handler queue of Asio's in between, so the workers share the
// connections' work as it comes, a flooding connection never holds others
// back on a worker of its own, and a strand keeps each connection's handlers
// in order; the accept loop runs on the thread that calls run_control_server
// (the service thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "service/hub/blocking_pool.hpp"
#include "service/hub/result.hpp"

namespace boost::asio {
class io_context;
}

namespace orvane::hub {

// Threads of the blocking pool at most. A stop spends its time waiting for a
// child; more threads than this only queue on the process slot, so later
// requests wait their turn. Starts never run here, so however many wait, a
// stop finds a thread.
inline constexpr std::size_t kBlockingThreadLimit = 16;
// How long a pool thread with nothing to do stays before it ends.
inline constexpr std::chrono::milliseconds kBlockingIdleTimeout{10000};

class Runtime {
 public:
  // Starts `workers` worker threads (at least one), with a start pool of at
  // most `start_threads` threads (at least one; the service sizes it from the
  // hashing slots, service_main.cpp). Fails with the system error if a thread
  // cannot be started; the threads already started are then joined.
  static Result<std::unique_ptr<Runtime>> create(unsigned workers, std::size_t start_threads = 1);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }
  // The context that worker `worker` (below worker_count()) runs.
  boost::asio::io_context& context(unsigned worker) { return *contexts_[worker % contexts_.size()]; }

  // Where route work that can block runs; its results are posted back to the
  // connection's context. Starts (routed once their body is in) run on
  // starts(), everything else (stops above all) on blocking().
  BlockingPool& blocking() { return blocking_; }
  BlockingPool& starts() { return starts_; }

  // Drops the tasks still pending, joins the worker threads and waits for the
  // blocking tasks that are running (they may still post to the stopped contexts).
  void shutdown();

 private:
  Runtime(unsigned workers, std::size_t start_threads);
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_{kBlockingThreadLimit, kBlockingIdleTimeout};
  BlockingPool starts_;  // of the size create() was given
};

}  // namespace orvane::hub
