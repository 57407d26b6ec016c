/*
 * Keeps callbacks in one mutex-guarded map shared by the whole process: constructors add,
 * destructors erase, and an abort run empties it.
 */
#include "test-support/abort_cleanup.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kyt::testing {
namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> cleanups;
};

// Never freed: the watchdog's thread may run the cleanups as the program ends.
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

}  // namespace

AbortCleanup::AbortCleanup(std::function<void()> cleanup) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Ids rise from 1, so key order is registration order, which the reverse walk in
  // run_abort_cleanups relies on.
  id_ = ++r.next;
  r.cleanups.emplace(id_, std::move(cleanup));
}

AbortCleanup::~AbortCleanup() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Erases nothing if an abort run has already emptied the map.
  r.cleanups.erase(id_);
}

void run_abort_cleanups() {
  std::vector<std::function<void()>> taken;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.cleanups.rbegin(); it != r.cleanups.rend(); ++it) taken.push_back(std::move(it->second));
    r.cleanups.clear();
  }
  // The lock is released by now, so a cleanup that destroys an AbortCleanup does not deadlock.
  for (const std::function<void()>& cleanup : taken) cleanup();
}

}  // namespace kyt::testing
