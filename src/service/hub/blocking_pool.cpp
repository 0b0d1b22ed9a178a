#include "service/hub/blocking_pool.hpp"

#include <string>
#include <system_error>
#include <thread>

#include "service/hub/fatal.hpp"

namespace orvane::hub {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::enqueue(std::unique_ptr<JobBase> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(job));
  // Every queued task beyond the idle threads asks for a thread of its own, so
  // a burst of tasks does not line up behind one idle thread.
  if (state_->queue.size() <= state_->idle || state_->threads >= state_->max_threads) {
    state_->wake.notify_one();
    return;
  }
  ++state_->threads;
  try {
    std::thread(thread_main, state_).detach();
  } catch (const std::system_error& e) {
    --state_->threads;
    if (state_->threads == 0) fatal(std::string("failed to spawn thread: ") + e.what());
    // The threads there are take the task in turn.
  }
}

void BlockingPool::thread_main(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty() && !state->stopping) {
      ++state->idle;
      bool woken = state->wake.wait_for(lock, state->idle_timeout,
                                        [&] { return state->stopping || !state->queue.empty(); });
      --state->idle;
      if (!woken) break;  // idle for the whole timeout
    }
    if (state->stopping) break;
    std::unique_ptr<JobBase> job = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    job->run();
    job.reset();  // what the task holds is released off the lock
    lock.lock();
  }
  --state->threads;
  state->ended.notify_all();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<JobBase>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->wake.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
  lock.unlock();
  // `dropped` is released here, off the lock.
}

}  // namespace orvane::hub
