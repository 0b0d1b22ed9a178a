// The mutex and condition variable that the hub's pools and gates hand work
// between threads with. Natively the C++ library's. On Windows the system's
// own slim reader/writer lock and condition variable: the toolchain's C++
// library builds its condition variable on a POSIX thread layer that waits and
// wakes through kernel semaphores, and under Wine a hand-off from one thread to
// another and back measured 231 µs with it against 10 µs with these (and a
// start or a stop makes one on its way to a pool thread).
#pragma once

#include <chrono>
#include <mutex>

#ifndef _WIN32
#include <condition_variable>
#endif

namespace orvane::os {

#ifdef _WIN32

// An exclusive lock (an SRWLOCK); meets the Lockable requirements, so
// std::lock_guard and std::unique_lock take it.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  friend class ConditionVariable;
  void* lock_ = nullptr;  // the SRWLOCK itself (one pointer, SRWLOCK_INIT is null)
};

// A condition variable (a CONDITION_VARIABLE) waited on with a Mutex held by
// a std::unique_lock, with std::condition_variable's meaning.
class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  void notify_one();
  void notify_all();
  void wait(std::unique_lock<Mutex>& lock) { wait_ms(lock, kInfinite); }
  template <class Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
    while (!ready()) wait(lock);
  }
  // Returns ready()'s last value: false when `timeout` passed without it.
  template <class Predicate>
  bool wait_for(std::unique_lock<Mutex>& lock, std::chrono::milliseconds timeout, Predicate ready) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ready();
      wait_ms(lock, static_cast<unsigned long>(left.count()));
    }
    return true;
  }

 private:
  static constexpr unsigned long kInfinite = 0xFFFFFFFFul;  // INFINITE
  void wait_ms(std::unique_lock<Mutex>& lock, unsigned long ms);
  void* condition_ = nullptr;  // the CONDITION_VARIABLE itself (CONDITION_VARIABLE_INIT is null)
};

#else

using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;

#endif

}  // namespace orvane::os
