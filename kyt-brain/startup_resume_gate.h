#pragma once
// Whether this brain's start has brought back the sessions the last broker
// hosted. Until it has, an endpoint with no session may be one about to
// come back (its daemon was stopped and started), so a request for it waits
// for that resume rather than being told nothing lives here.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kyt::brain {

// How long a request about an endpoint waits for the start's resume (an
// attach's reconnect window is 30 s).
inline constexpr std::chrono::milliseconds kStartupResumeWait{20000};

class StartupResumeGate {
 public:
  // The start's resume began: waiters wait until settle().
  void begin();
  // The start's resume is over (done, or given up on).
  void settle();
  // Whether no resume is under way.
  bool settled();
  // True when no resume is under way; else waits for it to settle, at most
  // `bound`, and says whether it did.
  bool wait_settled(std::chrono::milliseconds bound);

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  bool pending_ = false;
};

// The one gate of this brain process.
StartupResumeGate& startup_resume_gate();

}  // namespace kyt::brain
