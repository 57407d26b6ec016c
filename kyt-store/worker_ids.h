#pragma once
// Worker children of a perch: minting their ids ("<parent>-w<n>") and
// sweeping the perches of workers whose work is over.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-store/store_error.h"

namespace kyt::store {

// The next worker id of `parent` under `root`. The counter lives in
// root/<parent>/nested/.wseq (last number handed out) and is advanced under
// an exclusive lock on .wseq.lock with a durable write, so ids are unique
// across processes; a missing or garbled counter restarts at 1 and the
// counter saturates at 2^64-1. Fails when `parent` is not a valid endpoint
// id (it becomes a folder name) or with the OS error of creating the
// folder, locking or writing.
StoreResult<std::string> next_worker_id(const std::filesystem::path& root, std::string_view parent);
// next_worker_id under the ulkery folder.
StoreResult<std::string> next_worker_id_in_home(std::string_view parent);

// Removes finished worker children of `parent` (records whose state is
// "worker") and returns their ids in listing order. A child goes when
//  - max_age_s is not 0 and its age (now - started) is above max_age_s, or
//  - the parent is live, it has no "ready" marker and nothing pending, or
//  - the parent is not live and its started is unreadable or it is at least
//    60 seconds old.
// Never fails; unreadable children and failed removals stay.
std::vector<std::string> sweep_nested_children(const std::filesystem::path& root,
                                               std::string_view parent, bool parent_live,
                                               std::uint64_t max_age_s, std::uint64_t now_s);
// sweep_nested_children under the ulkery folder.
std::vector<std::string> sweep_nested_children_in_home(std::string_view parent, bool parent_live,
                                                       std::uint64_t max_age_s,
                                                       std::uint64_t now_s);

// 3600 for 1..3600; the value itself for 0 and above 3600.
std::uint64_t clamp_worker_max_age(std::uint64_t max_age_s);

}  // namespace kyt::store
