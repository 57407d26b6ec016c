#pragma once
// The seed map: an in-memory hand-over table of session seeds, keyed by the
// process id of the harness that filed them. A hook files its harness's seed
// ("seed_put"); the listener started later by the same harness takes it back
// ("seed_take"). Nothing is written to disk and nothing expires: a seed stays
// until it is taken, replaced, or the daemon exits.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "kyt-proto/ipc_seed_map.h"

namespace kyt::daemon {

class SeedMap {
 public:
  // Stores `seed` under its parent_pid, dropping any seed stored before
  // under that pid.
  void put(proto::Seed seed);
  // Removes and returns the seed stored under `parent_pid`; nullopt when
  // there is none.
  std::optional<proto::Seed> take(std::uint32_t parent_pid);
 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, proto::Seed> seeds_;
};

// One map per daemon, shared by the accept loop and every connection thread.
using SeedMapPtr = std::shared_ptr<SeedMap>;

}  // namespace kyt::daemon
