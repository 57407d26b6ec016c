/*
 * Checks the places that hold subnet state in a fixed order, folders before the files inside them,
 * and returns the error text of the first that cannot be read, so later ones are not looked at.
 */
#include "kyt-identity/subnet_state_reads.h"

#include "kyt-identity/registry_snapshot.h"
#include "kyt-platform/folder_access.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::store {

std::optional<std::string> unreadable_subnet_store() {
  if (auto closed = platform::unreadable_folder_on_way(data_home(), identity_dir())) return closed;
  if (auto closed = platform::unreadable_file(subnet_json_path())) return closed;
  return platform::unreadable_file(roster_path());
}

std::optional<std::string> unreadable_subnet_state() {
  if (auto closed = unreadable_subnet_store()) return closed;
  return platform::unreadable_folder_on_way(data_home(), registry_snapshot_dir());
}

}  // namespace kyt::store
