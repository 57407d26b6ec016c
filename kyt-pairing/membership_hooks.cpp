#include "kyt-pairing/membership_hooks.h"

#include <algorithm>
#include <map>

#include "kyt-identity/peer_addr_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-store/cached_store_file.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/data_home_paths.h"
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

bool peer_tombstones(const RosterRows& rows, std::string_view subnet, std::string_view pubkey_hex) {
  return std::ranges::any_of(rows.tombstones, [&](const store::Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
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
//
// A removal is undone only by an admission through pairing made after it:
// the admission stamp the admitting member put on the node's row. What a
// node says about itself (its own rows, their last-seen stamps and lease
// epochs, its clock) never counts, whether it sends it or a member relays
// it: an admission stamp is taken only from a peer that proved the current
// seed and is not the node the row names, and every member passes on only
// stamps it took so.
//
// A removal taken notes the epoch of the seed `held` has for its subnet:
// pairing refuses the removed key until that seed has rotated.
bool merge_rows(store::RosterStore& roster, const RosterRows& rows, const RosterScope& scope,
                const std::string& own_id_hex, std::map<std::string, json::Value>& addrs,
                const store::SubnetStore& held) {
  bool changed = false;
  for (const store::Tombstone& t : rows.tombstones) {
    const bool own_removal = t.pubkey_hex == own_id_hex && scope.members.contains(t.subnet);
    if ((!scope.proved.contains(t.subnet) && !own_removal) || roster.is_tombstoned(t.subnet, t.pubkey_hex)) continue;
    // A removal older than the admission this node holds is stale, unless
    // it comes with a seed rotation this node is behind on. Judged on the
    // rows held before this peer's.
    const store::RosterEntry* row = roster.find_member(t.subnet, t.pubkey_hex);
    if (row && !scope.ahead.contains(t.subnet) && store::admitted_after(row->admitted, t.stamp)) continue;
    const store::SubnetRecord* record = held.find(t.subnet);
    roster.add_tombstone(t.subnet, t.pubkey_hex, t.stamp, record ? std::optional(record->epoch) : std::nullopt);
    changed = true;
  }
  for (store::RosterEntry m : rows.members) {
    if (!scope.proved.contains(m.subnet)) continue;
    const bool vouched = scope.current.contains(m.subnet) && m.pubkey_hex != scope.peer_hex;
    if (!vouched) m.admitted.reset();
    const std::optional<std::string> admitted = m.admitted;
    if (m.pubkey_hex != own_id_hex && m.address) addrs.emplace(m.pubkey_hex, *m.address);
    const std::string subnet = m.subnet, key = m.pubkey_hex;
    changed = roster.merge_member(std::move(m)) != store::RosterMergeOutcome::Stale || changed;
    if (!admitted) continue;
    changed = roster.raise_admission(subnet, key, *admitted) || changed;
    // An admission after the removal held lifts it, unless the peer holds
    // the removal too.
    const store::Tombstone* held = tombstone_of(roster, subnet, key);
    if (held && store::admitted_after(admitted, held->stamp) && !peer_tombstones(rows, subnet, key)) {
      changed = roster.clear_tombstone(subnet, key) || changed;
    }
  }
  return changed;
}

// How much later than a seed's handover a removal may be stamped and still
// count as made before it: the removing member's clock may differ from this one.
// A removal stamped later than that removed a node that held the seed as a
// member, as a plain revoke leaves it until the next rotation.
constexpr std::uint64_t kHandoverClockAllowanceSecs = 60;

// True when a tombstone in `roster` removed `holder` from `subnet` before
// (or about when) the seed passed between it and this node.
bool removed_before_handover(const store::RosterStore& roster, std::string_view subnet,
                             const store::SeedHolder& holder) {
  const store::Tombstone* t = tombstone_of(roster, subnet, holder.node);
  if (t == nullptr) return false;
  const auto removed = store::stamp_seconds(t->stamp);
  const auto handed = store::stamp_seconds(holder.at);
  return !removed || !handed || *removed <= *handed + kHandoverClockAllowanceSecs;
}

// Withdraws every current seed this node handed to, or took from, a node
// that a tombstone now says had been removed by then. The roster is read under the subnet
// store's lock, as hand_seed reads it: of a handover and a removal that
// race, whichever comes second sees the other.
void withdraw_handed_seeds(const std::filesystem::path& subnets_path, const std::filesystem::path& roster_path) {
  (void)store::SubnetStore::update_at(subnets_path, [&](store::SubnetStore& s) {
    if (std::ranges::all_of(s.subnets,
                            [](const store::SubnetRecord& r) { return r.handed_to.empty() && !r.taken_from; }))
      return false;
    const store::RosterStore roster = store::RosterStore::load_from(roster_path);
    bool changed = false;
    for (store::SubnetRecord& r : s.subnets) {
      const std::string name = r.name;
      auto withdrawn = s.withdraw_handed_seed(
          name, [&](const store::SeedHolder& h) { return removed_before_handover(roster, name, h); });
      changed = withdrawn.value_or(false) || changed;
    }
    return changed;
  });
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
      if (row == nullptr) return false;
      store::RosterEntry fresh = own_row(subnet);
      fresh.admitted = row->admitted;  // kept by the refresh
      return *row == fresh;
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
    if (merge_rows(trial, rows, scope, own_id_hex, addrs, store::SubnetStore{})) {
      const store::SubnetStore held = store::SubnetStore::load_from(state->paths.subnets);
      (void)store::RosterStore::update_at(state->paths.roster, [&](store::RosterStore& roster) {
        return merge_rows(roster, rows, scope, own_id_hex, addrs, held);
      });
      withdraw_handed_seeds(state->paths.subnets, state->paths.roster);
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
  // A seed taken from a peer notes the peer as its source, under the same
  // lock as the change.
  const auto take_seed = [state, now_secs](std::string_view subnet, std::string_view peer_hex,
                                           const std::function<bool(store::SubnetStore&)>& change) {
    const std::string at = std::to_string(now_secs());
    auto saved = store::SubnetStore::update_at(state->paths.subnets, [&](store::SubnetStore& s) {
      if (!change(s)) return false;
      if (store::SubnetRecord* r = s.find(subnet)) r->taken_from = store::SeedHolder{std::string(peer_hex), at};
      return true;
    });
    return saved && *saved;
  };
  h.adopt_seed = [take_seed](std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch,
                             const std::set<std::string>& proved, std::string_view peer_hex) {
    if (seed.size() != 20 || !proved.contains(std::string(subnet))) return false;
    return take_seed(subnet, peer_hex, [&](store::SubnetStore& s) {
      auto adopted = s.adopt_seed(subnet, seed.first<20>(), epoch);
      return adopted && *adopted;
    });
  };
  h.settle_seed = [take_seed](std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch,
                              std::string_view peer_hex) {
    if (seed.size() != 20) return false;
    return take_seed(subnet, peer_hex, [&](store::SubnetStore& s) {
      auto settled = s.settle_seed(subnet, seed.first<20>(), epoch);
      return settled && *settled;
    });
  };
  h.hand_seed = [state, now_secs](std::string_view subnet, std::uint64_t epoch,
                                  std::string_view peer_hex) -> std::optional<SecretBytes<20>> {
    std::optional<SecretBytes<20>> handed;
    const std::string at = std::to_string(now_secs());
    (void)store::SubnetStore::update_at(state->paths.subnets, [&](store::SubnetStore& s) {
      handed.reset();
      if (store::RosterStore::load_from(state->paths.roster).is_tombstoned(subnet, peer_hex)) return false;
      const store::SubnetRecord* r = s.find(subnet);
      auto seed = r ? r->seed_bytes() : std::nullopt;
      if (!seed || r->epoch != epoch) return false;
      const store::SubnetRecord before = *r;
      (void)s.note_handover(subnet, *seed, epoch, peer_hex, at);
      handed.emplace(std::span<const std::uint8_t, 20>(*seed));
      sodium_memzero(seed->data(), seed->size());
      return *s.find(subnet) != before;
    });
    return handed;
  };
  return h;
}

}  // namespace kyt::pairing
