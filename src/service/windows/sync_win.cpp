// Windows implementation of service/hub/os/sync.hpp: the slim reader/writer
// lock and the condition variable of the system, held in place in the objects.
#include "service/hub/os/sync.hpp"

#include <windows.h>

namespace orvane::os {

namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

PSRWLOCK srw(void*& storage) { return reinterpret_cast<PSRWLOCK>(&storage); }
PCONDITION_VARIABLE condition(void*& storage) { return reinterpret_cast<PCONDITION_VARIABLE>(&storage); }

}  // namespace

void Mutex::lock() { AcquireSRWLockExclusive(srw(lock_)); }
bool Mutex::try_lock() { return TryAcquireSRWLockExclusive(srw(lock_)) != 0; }
void Mutex::unlock() { ReleaseSRWLockExclusive(srw(lock_)); }

void ConditionVariable::notify_one() { WakeConditionVariable(condition(condition_)); }
void ConditionVariable::notify_all() { WakeAllConditionVariable(condition(condition_)); }

void ConditionVariable::wait_ms(std::unique_lock<Mutex>& lock, unsigned long ms) {
  // A timeout, and a spurious wake-up, come back here alike: the callers'
  // loops look at their condition again. The lock is held again on return.
  SleepConditionVariableSRW(condition(condition_), srw(lock.mutex()->lock_), ms, 0);
}

}  // namespace orvane::os
