// kyt subnet revoke <node>... [--force-rotate-seed]: fleet-wide revocation.
// Each named member gets a roster tombstone in every subnet it belongs to
// (the roster exchange carries it to every member), its rows leave the
// registry snapshots, and each affected subnet's seed is rotated: at the
// close of a one-hour window that further revokes join (written to
// rotation-pending.json for the daemon), or at once when forced.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/elevated_relaunch.h"
#include "kyt-cli/listing_helpers.h"
#include "kyt-cli/removal_notice.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/snapshot_prune.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/rotation_pending.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt/command_table.h"
#include "kyt/subnet/handlers.h"

namespace kyt::cli {

namespace {

std::string joined_safe_lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + proto::terminal_safe_line(i);
  return out;
}

// The identities the targets name, each once, in the order resolved; a
// line for each target that names none, several, or this node alone.
std::vector<std::string> resolve_targets(const std::vector<std::string>& targets, const store::RosterStore& roster,
                                         const std::optional<std::string>& own) {
  std::vector<std::string> resolved;
  for (const std::string& target : targets) {
    const std::string shown = proto::terminal_safe_line(target);
    const auto matches = store::match_member_identities(roster.members, target);
    if (matches.empty()) {
      print_err(fmt::format("NO_MATCH:{} \u2014 no member identity matches (hex, prefix, or label)\n", shown));
    } else if (matches.size() > 1) {
      print_err(fmt::format("AMBIGUOUS:{} \u2014 several identities match: {} (use a longer prefix)\n", shown,
                            joined_safe_lines(abbreviate_node_ids(matches))));
    } else if (own && matches.front() == *own) {
      print_err(
          fmt::format("OWN_IDENTITY:{} \u2014 revoke removes OTHER nodes; use `sudo "
                      "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet leave` to exit a subnet\n",
                      shown));
    } else if (std::find(resolved.begin(), resolved.end(), matches.front()) == resolved.end()) {
      resolved.push_back(matches.front());
    }
  }
  return resolved;
}

int revoke(const SubnetAction::Revoke& args) {
  if (auto gate = require_elevation("revoking a node and rotating the seed")) return *gate;
  const std::vector<std::string> resolved =
      resolve_targets(args.nodes, store::RosterStore::load(), store::local_node_id_hex());
  if (resolved.empty()) {
    print_err("NOTHING_REVOKED \u2014 no target resolved to a member identity\n");
    return 1;
  }

  // A subnet whose members removed this machine takes no revoke from it:
  // no member would hear it.
  const std::vector<std::string> removed = removed_subnets();
  std::set<std::string> refused;
  const std::string stamp = std::to_string(daemon::unix_now_secs());
  std::map<std::string, std::vector<std::string>> revocations;  // subnet -> revoked ids
  // Removed already, the seed not known to have rotated since: a forced
  // rotation still rotates it (subnet -> ids).
  std::map<std::string, std::vector<std::string>> to_rotate;
  // Removed already with nothing left to do: id -> subnets.
  std::map<std::string, std::set<std::string>> already;
  const store::SubnetStore held = store::SubnetStore::load();
  auto saved = store::RosterStore::update([&](store::RosterStore& r) {
    revocations.clear();
    to_rotate.clear();
    already.clear();
    refused.clear();
    const auto add = [](std::vector<std::string>& listed, const std::string& id) {
      if (std::find(listed.begin(), listed.end(), id) == listed.end()) listed.push_back(id);
    };
    for (const std::string& id : resolved) {
      for (const auto& m : r.members) {
        if (m.pubkey_hex != id) continue;
        if (std::ranges::find(removed, m.subnet) != removed.end()) {
          refused.insert(m.subnet);
          continue;
        }
        if (!r.is_tombstoned(m.subnet, id)) {
          add(revocations[m.subnet], id);
          continue;
        }
        // Known to be made on an older seed: the seed rotated past it already.
        const store::SubnetRecord* record = held.find(m.subnet);
        const bool seed_rotated_since =
            record && std::ranges::any_of(r.tombstones, [&](const store::Tombstone& t) {
              return t.subnet == m.subnet && t.pubkey_hex == id && t.seed_epoch && *t.seed_epoch < record->epoch;
            });
        if (args.force_rotate_seed && record && !seed_rotated_since) {
          add(to_rotate[m.subnet], id);
        } else {
          already[id].insert(m.subnet);
        }
      }
    }
    // Each removal notes the seed held now: the revoked nodes hold it too,
    // and pairing refuses them until it has rotated.
    for (const auto& [subnet, ids] : revocations) {
      const store::SubnetRecord* record = held.find(subnet);
      const std::optional<std::uint64_t> epoch = record ? std::optional(record->epoch) : std::nullopt;
      for (const auto& id : ids) r.add_tombstone(subnet, id, stamp, epoch);
    }
    return !revocations.empty();
  });
  if (!saved) {
    print_err(fmt::format("REVOKE_FAIL: roster: {}\n", saved.error().message()));
    return 1;
  }
  print_removed(std::vector<std::string>(refused.begin(), refused.end()));
  // The nodes that were removed already and take nothing more from this
  // command: said so, nothing changed for them, no seed rotated.
  std::set<std::string> acted;  // ids revoked now or whose removal's seed rotates now
  for (const auto& [subnet, ids] : revocations) acted.insert(ids.begin(), ids.end());
  for (const auto& [subnet, ids] : to_rotate) acted.insert(ids.begin(), ids.end());
  for (const auto& [id, subnets] : already) {
    if (acted.contains(id)) continue;
    print_err(fmt::format("ALREADY_REVOKED:{} — already removed from [{}]; nothing changed, no seed rotated\n",
                          abbreviate_node_ids({id}).front(),
                          joined_safe_lines(std::vector<std::string>(subnets.begin(), subnets.end()))));
  }
  if (acted.empty()) return refused.empty() ? 0 : 1;
  const int exit_code = refused.empty() ? 0 : 1;
  std::set<std::string> revoked_now;
  for (const auto& [subnet, ids] : revocations) revoked_now.insert(ids.begin(), ids.end());
  (void)daemon::forget_nodes_in_snapshots(store::registry_snapshot_dir(), revoked_now);

  std::vector<std::string> affected;
  for (const auto& [subnet, ids] : revocations) affected.push_back(subnet);
  for (const auto& [subnet, ids] : to_rotate) {
    if (std::find(affected.begin(), affected.end(), subnet) == affected.end()) affected.push_back(subnet);
  }
  std::sort(affected.begin(), affected.end());

  if (args.force_rotate_seed) {
    std::vector<std::string> rotated;
    auto seeds = store::SubnetStore::update([&](store::SubnetStore& s) {
      rotated.clear();
      for (const auto& subnet : affected)
        if (s.rotate_seed(subnet)) rotated.push_back(subnet);
      return !rotated.empty();
    });
    if (!seeds) {
      print_err(fmt::format("REVOKE_FAIL: seed rotation: {} (tombstones already written)\n", seeds.error().message()));
      return 1;
    }
    (void)store::RotationPending::update([&](store::RotationPending& p) {
      bool any = false;
      for (const auto& subnet : rotated) any = p.remove(subnet) || any;
      return any;
    });
    print_err(fmt::format(
        "REVOKED:{} node(s); seed rotated NOW for [{}]. Revoked nodes are locked out and must re-pair; benign "
        "offliners that missed this rotation must re-pair too (forced rotation skips the re-seed grace).\n",
        acted.size(), joined_safe_lines(rotated)));
    return exit_code;
  }

  const std::uint64_t deadline = daemon::unix_now_ms() + store::kRotationDelayMs;
  auto scheduled = store::RotationPending::update([&](store::RotationPending& p) {
    for (const auto& [subnet, ids] : revocations) p.schedule(subnet, ids, deadline);
    return true;
  });
  if (!scheduled) {
    print_err(fmt::format("REVOKE_FAIL: rotation schedule: {} (tombstones already written)\n",
                          scheduled.error().message()));
    return 1;
  }
  print_err(fmt::format(
      "REVOKED:{} node(s); seed rotation scheduled for [{}] within ~1h (revokes in the window coalesce to one bump). "
      "Until the seed rotates, anyone who holds it (the revoked nodes included) can make a current code: members "
      "refuse to pair the revoked nodes again until then, but not a new node made with it, so revoke a machine that "
      "is not trusted with --force-rotate-seed (rotates now). Benign offliners auto-heal across the rotation.\n",
      acted.size(), joined_safe_lines(affected)));
  return exit_code;
}

}  // namespace

int cmd_subnet_revoke(const SubnetAction::Revoke& args) { return revoke(args); }

std::expected<SubnetAction::Revoke, CliError> SubnetAction::Revoke::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Revoke{r.list("nodes"), r.flag("force_rotate_seed")});
}

}  // namespace kyt::cli
