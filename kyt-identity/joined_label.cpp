#include "kyt-identity/joined_label.h"

#include <cstdlib>

#include "kyt-identity/node_key_file.h"
#include "kyt-platform/data_home.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"

namespace kyt::store {

std::optional<std::string> joined_label(const RosterStore& roster, std::string_view self_id) {
  for (const RosterEntry& row : roster.members)
    if (row.pubkey_hex == self_id && !row.label.empty()) return row.label;
  return std::nullopt;
}

void keep_joined_label() {
  // A command that finds no data home has no label of its own to keep; the
  // ones that need a home say so themselves.
  if (!platform::data_home()) return;
  const std::optional<std::string> self = local_node_id_hex();
  if (!self) return;
  // Read quietly: every command comes here, and a damaged roster is named
  // by the commands that use it.
  const LoadedStore<RosterStore> roster = read_json_store<RosterStore>(roster_path());
  if (roster.state != StoreFileState::Ok) return;
  if (const auto label = joined_label(roster.store, *self)) ::setenv("COMPUTERNAME", label->c_str(), 1);
}

}  // namespace kyt::store
