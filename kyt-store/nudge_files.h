#pragma once
// Nudge files in the identity folder: their presence asks the peer pump to
// act at once ("advertise-now": advertise the registry; "sync-pull-now":
// pull synchronisation). Creating one is idempotent; the pump consumes it by
// removing it.
#include <filesystem>

#include "kyt-store/store_error.h"

namespace kyt::store {

std::filesystem::path advertise_now_path();  // identity/advertise-now
std::filesystem::path sync_pull_now_path();  // identity/sync-pull-now

// Creates the identity folder when missing, then the empty nudge file
// (replacing one that is there). Failures are ignored.
void touch_advertise_now();
void touch_sync_pull_now_file();

// Deletes `file`; true when that succeeded, false on any failure (a missing
// file included).
bool remove_file_ok(const std::filesystem::path& file);

// Deletes `file`: true when it was removed, false when it was not there;
// the OS error (naming the file) when it is there, or cannot be told not to
// be, and could not be removed.
StoreResult<bool> remove_file_if_there(const std::filesystem::path& file);

}  // namespace kyt::store
