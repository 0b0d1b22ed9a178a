#include "service/hub/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane::hub {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it, counting how many wait.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0, most_waiting = 0, passed = 0;

  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    most_waiting = std::max(most_waiting, waiting);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --waiting;
    ++passed;
    changed.notify_all();
  }
  // Waits (generously) until `predicate` holds; false if it never does.
  template <class P>
  bool wait_until(P predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return predicate(*this); });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Polls a figure that changes on another thread, for a generous while.
template <class P>
bool eventually(P predicate) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

// Every test declares what its tasks touch before the pool: the pool's
// destructor waits for the running tasks, so they are done with it before it
// is destroyed (a task still leaving Gate::pass() signals its condition).

TEST(BlockingPool, GrowsOnDemandUpToItsBoundThenQueues) {
  Gate gate;
  BlockingPool pool(3, 10s);
  EXPECT_EQ(pool.thread_count(), 0u);
  for (int i = 0; i < 5; ++i) pool.post([&] { gate.pass(); });
  // Three run at once, each on a thread of its own; two wait for a thread.
  ASSERT_TRUE(gate.wait_until([](Gate& g) { return g.waiting == 3; }));
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.release();
  ASSERT_TRUE(gate.wait_until([](Gate& g) { return g.passed == 5; }));
  EXPECT_EQ(gate.most_waiting, 3);
  EXPECT_EQ(pool.thread_count(), 3u);  // idle, not yet timed out
}

TEST(BlockingPool, ABurstDoesNotQueueBehindOneIdleThread) {
  Gate gate;
  std::atomic<int> ran{0};
  BlockingPool pool(4, 10s);
  pool.post([&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran == 1; }));
  // One idle thread now; two blocking tasks posted at once must both run.
  pool.post([&] { gate.pass(); });
  pool.post([&] { gate.pass(); });
  EXPECT_TRUE(gate.wait_until([](Gate& g) { return g.waiting == 2; }));
  gate.release();
}

TEST(BlockingPool, IdleThreadsEndAndNewWorkStartsThemAgain) {
  std::atomic<int> ran{0};
  BlockingPool pool(2, 20ms);
  pool.post([&] { ++ran; });
  pool.post([&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran == 2; }));
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  pool.post([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran == 3; }));
}

// Whether `pool` refuses new tasks, as it does once its shutdown has begun: a
// refused task is released before post() returns. One that is taken instead
// waits in the queue behind the pool's busy thread and is dropped with it.
bool refuses_tasks(BlockingPool& pool) {
  auto probe = std::make_shared<int>(0);
  std::weak_ptr<int> seen = probe;
  pool.post([probe = std::move(probe)] {});
  return seen.expired();
}

TEST(BlockingPool, ShutdownDropsQueuedTasksAndWaitsForRunningOnes) {
  Gate gate;
  std::atomic<bool> finished{false}, queued_ran{false};
  auto dropped = std::make_shared<int>(0);
  BlockingPool pool(1, 10s);
  pool.post([&] {
    gate.pass();
    finished = true;
  });
  pool.post([&, dropped] { queued_ran = true; });
  ASSERT_TRUE(gate.wait_until([](Gate& g) { return g.waiting == 1; }));
  // The running task is let go once the shutdown is seen under way, however
  // late the main thread gets to it: the queued task cannot run first.
  std::thread opener([&] {
    EXPECT_TRUE(eventually([&] { return refuses_tasks(pool); }));
    gate.release();
  });
  pool.shutdown();  // returns only once the running task is done
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(dropped.use_count(), 1);  // the dropped task was released
  opener.join();
}

}  // namespace
}  // namespace orvane::hub
