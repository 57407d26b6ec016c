#pragma once
// What a test leaves to destructors (the daemons it started, the network
// namespaces it made) that must be done too when its program aborts on a
// time-out, where no destructor runs: so one failing test does not leave
// the machine dirty for the next run.
#include <cstdint>
#include <functional>

namespace kyt::testing {

// Registers `cleanup` for the life of the object: run_abort_cleanups runs
// it unless the object went first.
class AbortCleanup {
 public:
  explicit AbortCleanup(std::function<void()> cleanup);
  ~AbortCleanup();
  AbortCleanup(const AbortCleanup&) = delete;
  AbortCleanup& operator=(const AbortCleanup&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// Runs every registered cleanup once, the latest first (a daemon before the
// namespace it runs in). Called just before the program aborts.
void run_abort_cleanups();

}  // namespace kyt::testing
