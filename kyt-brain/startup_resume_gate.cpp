/*
 * A mutex-guarded flag that begin() raises and settle() lowers, waking every thread blocked in
 * wait_settled().
 */
#include "kyt-brain/startup_resume_gate.h"

namespace kyt::brain {

void StartupResumeGate::begin() {
  std::lock_guard lock(mutex_);
  pending_ = true;
}

void StartupResumeGate::settle() {
  {
    std::lock_guard lock(mutex_);
    pending_ = false;
  }
  // Notified after the inner scope frees the mutex, so woken waiters need not block on it.
  settled_.notify_all();
}

bool StartupResumeGate::settled() {
  std::lock_guard lock(mutex_);
  return !pending_;
}

bool StartupResumeGate::wait_settled(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // The predicate keeps a spurious wakeup from ending the wait early.
  return settled_.wait_for(lock, bound, [&] { return !pending_; });
}

StartupResumeGate& startup_resume_gate() {
  static StartupResumeGate gate;
  return gate;
}

}  // namespace kyt::brain
