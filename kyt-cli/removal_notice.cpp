/*
 * Works out which subnets have removed this node, by looking for a tombstone of its own id in each
 * stored subnet, and words the notice about it. removed_subnets and removal_standing load the
 * stores and share the lookup in removed_subnets_in, while print_removed sends the lines to
 * standard error.
 */
#include "kyt-cli/removal_notice.h"

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-identity/node_key_file.h"

namespace kyt::cli {

std::vector<std::string> removed_subnets_in(const store::SubnetStore& subnets, const store::RosterStore& roster,
                                            const std::optional<std::string>& own) {
  std::vector<std::string> out;
  if (!own) return out;
  for (const store::SubnetRecord& s : subnets.subnets)
    if (roster.is_tombstoned(s.name, *own)) out.push_back(s.name);
  return out;
}

std::vector<std::string> removed_subnets() {
  return removed_subnets_in(store::SubnetStore::load(), store::RosterStore::load(), store::local_node_id_hex());
}

RemovalStanding removal_standing() {
  // One load serves both the list and the count, so `everywhere` compares two numbers taken from
  // the same reading of the store.
  const store::SubnetStore subnets = store::SubnetStore::load();
  return {removed_subnets_in(subnets, store::RosterStore::load(), store::local_node_id_hex()), subnets.subnets.size()};
}

std::string removed_line(std::string_view subnet) {
  // The cleaned name fills both places, the heading and the leave command.
  const std::string name = proto::terminal_safe_line(subnet);
  return fmt::format(
      "REMOVED:{0} \u2014 this node was removed from the subnet by its members; leave it (sudo "
      "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet leave {0}) and "
      "pair again to rejoin",
      name);
}

void print_removed(const std::vector<std::string>& subnets) {
  for (const std::string& s : subnets) print_err(removed_line(s) + "\n");
}

}  // namespace kyt::cli
