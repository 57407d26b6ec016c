/*
 * Creates and removes small marker files in the identity folder, whose presence is the whole
 * signal. Touching reports nothing to the caller, while removal comes in two forms, one folding
 * errors into false and one returning them.
 */
#include "kyt-store/nudge_files.h"

#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/home_door.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

void touch_nudge(const fs::path& file) {
  // Without the folder the file cannot be created, so the request is dropped.
  if (!create_dir_all(file.parent_path())) return;
  (void)touch_home_file(file);
}

}  // namespace

fs::path advertise_now_path() { return identity_dir() / "advertise-now"; }
fs::path sync_pull_now_path() { return identity_dir() / "sync-pull-now"; }

void touch_advertise_now() { touch_nudge(advertise_now_path()); }
void touch_sync_pull_now_file() { touch_nudge(sync_pull_now_path()); }

bool remove_file_ok(const fs::path& file) { return remove_home_file(file).value_or(false); }

StoreResult<bool> remove_file_if_there(const fs::path& file) { return remove_home_file(file); }

}  // namespace kyt::store
