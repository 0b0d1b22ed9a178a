// The pool that runs route work which can block (a start's hashing, waiting for
// a child's end, a launch), so that the I/O workers only parse, route and write.
// Threads are started on demand, up to a fixed bound, and end after they have
// been idle for a while: an idle service keeps none.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "service/hub/os/sync.hpp"

namespace orvane::hub {

class BlockingPool {
 public:
  // At most `max_threads` threads (at least one); a thread with nothing to do
  // for `idle_timeout` ends.
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout);
  // Drops the tasks not yet started and waits for the running ones.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `task` on a pool thread: an idle one, or a new one while fewer than
  // the bound run; otherwise it waits its turn, first come first served. A
  // thread that cannot be started is fatal only when the pool has none.
  template <class F>
  void post(F task) {
    enqueue(std::make_unique<Job<F>>(std::move(task)));
  }

  // The threads alive now, busy or idle.
  std::size_t thread_count() const;

  // Drops the tasks not yet started and waits until every thread has ended.
  void shutdown();

 private:
  struct JobBase {
    virtual ~JobBase() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Job final : JobBase {
    explicit Job(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };

  // Shared with the threads, which may outlive a moved or destroyed handle.
  struct State {
    os::Mutex mutex;
    os::ConditionVariable wake;   // a task queued, or stopping
    os::ConditionVariable ended;  // a thread ended
    std::deque<std::unique_ptr<JobBase>> queue;  // GUARDED_BY(mutex)
    std::size_t threads = 0;                     // GUARDED_BY(mutex)
    std::size_t idle = 0;                        // GUARDED_BY(mutex): threads waiting for a task
    bool stopping = false;                       // GUARDED_BY(mutex)
    std::size_t max_threads;
    std::chrono::milliseconds idle_timeout;
  };

  void enqueue(std::unique_ptr<JobBase> job);
  static void thread_main(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace orvane::hub
