#include "kyt-pairing/membership_hooks.h"

#include <algorithm>
#include <map>

#include "kyt-identity/peer_addr_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-store/cached_store_file.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/decimal_text.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/machine_id.h"

namespace kyt::pairing {

MembershipPaths default_membership_paths() {
  return {store::roster_path(), store::subnet_json_path(), store::peer_addrs_path(), store::epoch_path()};
}

namespace {

// The stores every connection's exchange reads, kept in memory and read
// again only when their files change: a dial then costs no file work unless
// it changes something.
struct HookState {
  explicit HookState(MembershipPaths p)
      : paths(std::move(p)),
        roster(paths.roster, [](const std::filesystem::path& f) { return store::RosterStore::load_from(f); }),
        peer_addrs(paths.peer_addrs,
                   [](const std::filesystem::path& f) { return store::PeerAddrStore::load_from(f); }) {}
  MembershipPaths paths;
  store::CachedStoreFile<store::RosterStore> roster;
  store::CachedStoreFile<store::PeerAddrStore> peer_addrs;
};

// A stamp or last-seen text as Unix seconds; nothing when it is not a
// decimal number. Tombstones of a re-keyed machine are stamped in
// milliseconds: a value past the year 5000 in seconds is taken as such.
std::optional<std::uint64_t> stamp_secs(std::string_view text) {
  const auto v = store::parse_u64_decimal(text);
  if (!v) return std::nullopt;
  constexpr std::uint64_t kMillisFrom = 100'000'000'000;
  return *v >= kMillisFrom ? *v / 1000 : *v;
}

// True when `row` was made after the tombstone stamped `stamp`: the node
// was admitted (again) since it was removed.
bool newer_than(const store::RosterEntry& row, std::string_view stamp) {
  const auto seen = stamp_secs(row.last_seen);
  const auto removed = stamp_secs(stamp);
  return seen && removed && *seen > *removed;
}

bool peer_tombstones(const RosterRows& rows, const store::RosterEntry& m) {
  return std::ranges::any_of(rows.tombstones, [&](const store::Tombstone& t) {
    return t.subnet == m.subnet && t.pubkey_hex == m.pubkey_hex;
  });
}

const store::Tombstone* tombstone_of(const store::RosterStore& roster, std::string_view subnet,
                                     std::string_view pubkey_hex) {
  for (const store::Tombstone& t : roster.tombstones)
    if (t.subnet == subnet && t.pubkey_hex == pubkey_hex) return &t;
  return nullptr;
}

// Merges the rows of the scope's proved subnets into `roster`, collecting
// the new peers' addresses into `addrs`; true when the roster changed.
bool merge_rows(store::RosterStore& roster, const RosterRows& rows, const RosterScope& scope,
                const std::string& own_id_hex, std::map<std::string, json::Value>& addrs) {
  bool changed = false;
  for (const store::Tombstone& t : rows.tombstones) {
    if (!scope.proved.contains(t.subnet) || roster.is_tombstoned(t.subnet, t.pubkey_hex)) continue;
    // A removal older than the admission this node holds is stale, unless
    // it comes with a seed rotation this node is behind on. Judged on the
    // rows held before this peer's: its own row of the node does not
    // outweigh the removal it sends with it.
    const store::RosterEntry* row = roster.find_member(t.subnet, t.pubkey_hex);
    if (row && !scope.ahead.contains(t.subnet) && newer_than(*row, t.stamp)) continue;
    roster.add_tombstone(t.subnet, t.pubkey_hex, t.stamp);
    changed = true;
  }
  for (const store::RosterEntry& m : rows.members) {
    if (!scope.proved.contains(m.subnet)) continue;
    changed = roster.merge_member(m) != store::RosterMergeOutcome::Stale || changed;
    if (m.pubkey_hex != own_id_hex && m.address) addrs.emplace(m.pubkey_hex, *m.address);
    // A member that vouches for a node with a row made after the node's
    // removal, and holds no removal of its own, tells of a re-admission.
    // A node never vouches for itself, and a peer behind the current seed
    // may not have heard of the removal yet.
    const store::Tombstone* held = tombstone_of(roster, m.subnet, m.pubkey_hex);
    if (held && scope.current.contains(m.subnet) && m.pubkey_hex != scope.peer_hex &&
        newer_than(m, held->stamp) && !peer_tombstones(rows, m)) {
      changed = roster.clear_tombstone(m.subnet, m.pubkey_hex) || changed;
    }
  }
  return changed;
}

}  // namespace

MembershipHooks build_membership_hooks(std::string own_id_hex, MembershipPaths paths,
                                       std::function<std::uint64_t()> now_secs) {
  auto state = std::make_shared<HookState>(std::move(paths));
  MembershipHooks h;
  h.roster_offer = [state, own_id_hex, now_secs](const std::set<std::string>& subnets,
                                                 std::optional<json::Value> own_addr) {
    RosterRows out;
    if (subnets.empty()) return out;
    const std::string label = store::computer_name().value_or("");
    const std::string machine = store::machine_id().value_or("");
    const std::uint64_t lease = store::EpochCounter::load(state->paths.epoch).value();
    const std::string seen = std::to_string(now_secs());
    auto collect = [&](const store::RosterStore& roster) {
      out = {};
      for (const std::string& subnet : subnets) {
        store::RosterStore view = roster.subnet_view(subnet);
        out.members.insert(out.members.end(), view.members.begin(), view.members.end());
        out.tombstones.insert(out.tombstones.end(), view.tombstones.begin(), view.tombstones.end());
      }
    };
    auto own_row = [&](const std::string& subnet) {
      return store::RosterEntry{own_id_hex, subnet, label, machine, own_addr, seen, lease};
    };
    // Our own rows already as they would be written: nothing to save.
    const auto current = state->roster.get();
    const bool up_to_date = std::all_of(subnets.begin(), subnets.end(), [&](const std::string& subnet) {
      const store::RosterEntry* row = current->find_member(subnet, own_id_hex);
      return row != nullptr && *row == own_row(subnet);
    });
    if (up_to_date) {
      collect(*current);
      return out;
    }
    auto saved = store::RosterStore::update_at(state->paths.roster, [&](store::RosterStore& roster) {
      for (const std::string& subnet : subnets)
        roster.upsert_member(subnet, own_id_hex, label, machine, own_addr, seen, lease);
      collect(roster);
      return true;
    });
    if (!saved) collect(*state->roster.get());  // the rows as they stand
    return out;
  };
  h.roster_apply = [state, own_id_hex](const RosterRows& rows, const RosterScope& scope) {
    std::map<std::string, json::Value> addrs;
    // Tried on the kept reading first: rows we already hold change nothing
    // and take no lock.
    store::RosterStore trial = *state->roster.get();
    if (merge_rows(trial, rows, scope, own_id_hex, addrs)) {
      (void)store::RosterStore::update_at(state->paths.roster, [&](store::RosterStore& roster) {
        return merge_rows(roster, rows, scope, own_id_hex, addrs);
      });
    }
    if (addrs.empty()) return;
    const auto known = state->peer_addrs.get();
    const bool all_known = std::all_of(addrs.begin(), addrs.end(),
                                       [&](const auto& entry) { return known->addrs.contains(entry.first); });
    if (!all_known) (void)store::PeerAddrStore::remember_new(state->paths.peer_addrs, addrs);
  };
  auto standing = [](const store::RosterStore& roster, std::string_view pubkey_hex, std::string_view subnet) {
    if (roster.is_tombstoned(subnet, pubkey_hex)) return MemberStanding::Tombstoned;
    if (roster.find_member(subnet, pubkey_hex)) return MemberStanding::Member;
    return MemberStanding::Stranger;
  };
  h.roster_verdict = [state, standing](std::string_view pubkey_hex, std::string_view subnet) {
    return standing(*state->roster.get(), pubkey_hex, subnet);
  };
  h.roster_verdicts = [state, standing](std::string_view pubkey_hex, const std::vector<std::string>& subnets) {
    const auto roster = state->roster.get();
    std::vector<MemberStanding> out;
    out.reserve(subnets.size());
    for (const std::string& subnet : subnets) out.push_back(standing(*roster, pubkey_hex, subnet));
    return out;
  };
  h.adopt_seed = [state](std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch,
                         const std::set<std::string>& proved) {
    if (seed.size() != 20 || !proved.contains(std::string(subnet))) return false;
    auto saved = store::SubnetStore::update_at(state->paths.subnets, [&](store::SubnetStore& s) {
      auto adopted = s.adopt_seed(subnet, seed.first<20>(), epoch);
      return adopted && *adopted;
    });
    return saved && *saved;
  };
  return h;
}

}  // namespace kyt::pairing
