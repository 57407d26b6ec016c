// kyt subnet prune <node>: local clean-up after a dead node identity: a
// roster tombstone in every subnet it is a member of, and its rows out of
// every registry snapshot. Nothing is propagated and no seed rotated.
#include <fmt/format.h>

#include <set>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/elevated_relaunch.h"
#include "kyt-cli/listing_helpers.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/snapshot_prune.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt/command_table.h"
#include "kyt/subnet/handlers.h"

namespace kyt::cli {

namespace {

// Resolves the query to exactly one identity, tombstones it in the roster, then clears its
// registry rows. Each refusal comes before the first write, so a failed match leaves the files as
// they were.
int prune(const std::string& query) {
  if (auto gate = require_elevation("pruning a node's roster rows")) return *gate;
  // The query is echoed as typed, without control characters.
  const std::string shown = proto::terminal_safe_line(query);
  const store::RosterStore roster = store::RosterStore::load();
  // Matches identities, not rows: the code below counts on a node that belongs to two subnets
  // being one match, and then collects both subnets.
  const auto matches = store::match_member_identities(roster.members, query);
  if (matches.empty()) {
    print_err(fmt::format("NO_MATCH:{} \u2014 no member identity matches (hex, prefix, or label)\n", shown));
    return 1;
  }
  if (matches.size() > 1) {
    std::vector<std::string> safe;
    for (const auto& m : matches) safe.push_back(proto::terminal_safe_line(m));
    print_err(fmt::format("AMBIGUOUS:{} \u2014 several identities match: {} (use a longer prefix)\n", shown,
                          join_items(abbreviate_node_ids(safe))));
    return 1;
  }
  const std::string& target = matches.front();
  // Compares the resolved identity, not the typed query, so this machine is also caught when named
  // by its label or a prefix.
  if (const auto own = store::local_node_id_hex(); own && *own == target) {
    print_err(
        fmt::format("OWN_IDENTITY:{} \u2014 prune removes OTHER nodes' rows; use `sudo "
                    "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet leave` to exit a subnet\n",
                    shown));
    return 1;
  }
  const std::string stamp = std::to_string(daemon::unix_now_secs());
  std::vector<std::string> subnets;
  auto saved = store::RosterStore::update([&](store::RosterStore& r) {
    // The list is rebuilt from the roster that update() hands in, not from the copy loaded
    // earlier, so it names the subnets that hold the node at the time of the change.
    subnets.clear();
    for (const auto& m : r.members)
      if (m.pubkey_hex == target) subnets.push_back(m.subnet);
    // A separate loop, so that the walk over r.members is over before add_tombstone changes the
    // roster. A node in subnets a and b gets two tombstones with the same stamp.
    for (const auto& s : subnets) r.add_tombstone(s, target, stamp);
    // Reports whether anything changed; it is false if the node's rows have gone since the match.
    return !subnets.empty();
  });
  if (!saved) {
    print_err(fmt::format("PRUNE_FAIL:{}: {}\n", shown, saved.error().message()));
    return 1;
  }
  // Runs only after the roster update succeeded, so a failed save leaves the registry snapshots
  // untouched.
  const std::uint64_t rows = daemon::forget_nodes_in_snapshots(store::registry_snapshot_dir(), {target});
  std::vector<std::string> safe_subnets;
  for (const auto& s : subnets) safe_subnets.push_back(proto::terminal_safe_line(s));
  print_err(fmt::format(
      "PRUNED:{}\u2026 ({} roster tombstone(s) [{}], {} registry row(s)). Note: a local tombstone is not revocation "
      "\u2014 it does not propagate or rotate the seed (the machine still holds it). Use `sudo "
      "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet revoke` to "
      "revoke fleet-wide and rotate the seed.\n",
      store::short_id(proto::terminal_safe_line(target)), subnets.size(), join_items(safe_subnets), rows));
  return 0;
}

}  // namespace

int cmd_subnet_prune(const SubnetAction::Prune& args) { return prune(args.node); }

std::expected<SubnetAction::Prune, CliError> SubnetAction::Prune::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Prune{r.text("node")});
}

}  // namespace kyt::cli
