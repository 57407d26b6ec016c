/*
 * Hands out numbered worker ids from a counter file kept for each parent, and removes the folders
 * of workers that are no longer needed. Minting checks the parent, makes the folder, locks, reads
 * and writes in that order. The sweep decides from a child's record, ready marker, spool and age;
 * the caller supplies the time and whether the parent is live.
 */
#include "kyt-store/home_door.h"
#include "kyt-store/worker_ids.h"

#include <fmt/format.h>

#include <limits>

#include "kyt-platform/file_lock.h"
#include "kyt-platform/folder_access.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/decimal_text.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/read_text_file.h"
#include "kyt-store/spool.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kOrphanGraceSeconds = 60;

}  // namespace

StoreResult<std::string> next_worker_id(const fs::path& root, std::string_view parent) {
  // The check comes before the path is built, because the parent becomes a folder name and
  // "../escape" would lead out of root.
  if (auto v = proto::validate_endpoint_id(parent); !v) {
    return std::unexpected(StoreError::make(StoreErrc::InvalidData, v.error().message()));
  }
  const fs::path nested = root / std::string(parent) / "nested";
  if (auto r = create_dir_all(nested); !r) return std::unexpected(r.error());
  // Kept in scope until return, so that reading and writing the counter form one step; otherwise
  // two processes could both read 41 and both hand out 42.
  auto lock = platform::FileLock::acquire(nested / ".wseq.lock");
  if (!lock) return std::unexpected(StoreError::from_platform(lock.error()));
  const fs::path seq = nested / ".wseq";
  std::uint64_t last = 0;
  if (auto text = read_text_file(seq, kSmallRecordBytes)) last = parse_u64_decimal_trimmed(*text).value_or(0);
  // Without this test the largest value would wrap to 0 and the numbering would start over.
  const std::uint64_t n = last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
  // The number is stored before the id is returned, so a failed write hands out no id.
  if (auto w = replace_file_durable(seq, std::to_string(n)); !w) return std::unexpected(w.error());
  return fmt::format("{}-w{}", parent, n);
}

StoreResult<std::string> next_worker_id_in_home(std::string_view parent) {
  return next_worker_id(ulkery_dir(), parent);
}

std::vector<std::string> sweep_nested_children(const fs::path& root, std::string_view parent,
                                               bool parent_live, std::uint64_t max_age_s,
                                               std::uint64_t now_s) {
  std::vector<std::string> removed;
  const fs::path nested = nest_perch_path(root, parent) / "nested";
  // Children that cannot be listed are none removed.
  const auto entries = platform::list_folder(nested);
  if (!entries) return removed;
  std::vector<fs::path> children;
  for (const fs::directory_entry& entry : *entries) {
    std::error_code e2;
    if (entry.is_directory(e2) && !entry.is_symlink(e2)) children.push_back(entry.path());
  }
  for (const fs::path& child : children) {
    auto record = read_info_json(child);
    if (!record || record->state != "worker") continue;
    const bool ready = home_file_there(child / "ready");
    std::optional<std::uint64_t> age;
    // A start in the future counts as age 0, because the unsigned difference would wrap to a huge
    // age.
    if (auto started = parse_u64_decimal(record->started))
      age = *started > now_s ? 0 : now_s - *started;
    auto count = Spool::pending_count(child);
    const bool pending = count && *count > 0;
    // With a limit of 86400, age 86401 goes and 86400 stays. An unreadable start leaves the age
    // empty: the limit then cannot apply, but under a parent that is not live the child goes at
    // once.
    const bool remove = (max_age_s != 0 && age && *age > max_age_s) ||
                        (parent_live && !ready && !pending) ||
                        (!parent_live && (!age || *age >= kOrphanGraceSeconds));
    if (!remove) continue;
    if (remove_home_tree(child)) removed.push_back(record->id);
  }
  return removed;
}

std::vector<std::string> sweep_nested_children_in_home(std::string_view parent, bool parent_live,
                                                       std::uint64_t max_age_s,
                                                       std::uint64_t now_s) {
  return sweep_nested_children(ulkery_dir(), parent, parent_live, max_age_s, now_s);
}

std::uint64_t clamp_worker_max_age(std::uint64_t max_age_s) {
  // 0 passes through because it switches the age limit off in the sweep.
  return (max_age_s >= 1 && max_age_s <= 3600) ? 3600 : max_age_s;
}

}  // namespace kyt::store
