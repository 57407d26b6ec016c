#include "kyt-identity/joined_label.h"

#include <cstdlib>

#include "kyt-identity/node_key_file.h"

namespace kyt::store {

std::optional<std::string> joined_label(const RosterStore& roster, std::string_view self_id) {
  for (const RosterEntry& row : roster.members)
    if (row.pubkey_hex == self_id && !row.label.empty()) return row.label;
  return std::nullopt;
}

void keep_joined_label() {
  const std::optional<std::string> self = local_node_id_hex();
  if (!self) return;
  if (const auto label = joined_label(RosterStore::load(), *self)) ::setenv("COMPUTERNAME", label->c_str(), 1);
}

}  // namespace kyt::store
