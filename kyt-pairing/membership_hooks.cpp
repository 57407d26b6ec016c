#include "kyt-pairing/membership_hooks.h"

#include <map>

#include "kyt-identity/peer_addr_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/machine_id.h"

namespace kyt::pairing {

MembershipPaths default_membership_paths() {
  return {store::roster_path(), store::subnet_json_path(), store::peer_addrs_path(), store::epoch_path()};
}

MembershipHooks build_membership_hooks(std::string own_id_hex, MembershipPaths paths,
                                       std::function<std::uint64_t()> now_secs) {
  auto p = std::make_shared<const MembershipPaths>(std::move(paths));
  MembershipHooks h;
  h.roster_offer = [p, own_id_hex, now_secs](const std::set<std::string>& subnets,
                                             std::optional<json::Value> own_addr) {
    RosterRows out;
    if (subnets.empty()) return out;
    const std::string label = store::computer_name().value_or("");
    const std::string machine = store::machine_id().value_or("");
    const std::uint64_t lease = store::EpochCounter::load(p->epoch).value();
    const std::string seen = std::to_string(now_secs());
    auto collect = [&](const store::RosterStore& roster) {
      out = {};
      for (const std::string& subnet : subnets) {
        store::RosterStore view = roster.subnet_view(subnet);
        out.members.insert(out.members.end(), view.members.begin(), view.members.end());
        out.tombstones.insert(out.tombstones.end(), view.tombstones.begin(), view.tombstones.end());
      }
    };
    auto saved = store::RosterStore::update_at(p->roster, [&](store::RosterStore& roster) {
      for (const std::string& subnet : subnets)
        roster.upsert_member(subnet, own_id_hex, label, machine, own_addr, seen, lease);
      collect(roster);
      return true;
    });
    if (!saved) collect(store::RosterStore::load_from(p->roster));  // the rows as they stand
    return out;
  };
  h.roster_apply = [p, own_id_hex](const RosterRows& rows, const std::set<std::string>& proved) {
    std::map<std::string, json::Value> addrs;
    (void)store::RosterStore::update_at(p->roster, [&](store::RosterStore& roster) {
      bool changed = false;
      for (const store::RosterEntry& m : rows.members) {
        if (!proved.contains(m.subnet)) continue;
        changed = roster.merge_member(m) != store::RosterMergeOutcome::Stale || changed;
        if (m.pubkey_hex != own_id_hex && m.address) addrs.emplace(m.pubkey_hex, *m.address);
      }
      for (const store::Tombstone& t : rows.tombstones) {
        if (!proved.contains(t.subnet)) continue;
        roster.add_tombstone(t.subnet, t.pubkey_hex, t.stamp);
        changed = true;
      }
      return changed;
    });
    if (!addrs.empty()) (void)store::PeerAddrStore::remember_new(p->peer_addrs, addrs);
  };
  auto standing = [](const store::RosterStore& roster, std::string_view pubkey_hex, std::string_view subnet) {
    if (roster.is_tombstoned(subnet, pubkey_hex)) return MemberStanding::Tombstoned;
    if (roster.find_member(subnet, pubkey_hex)) return MemberStanding::Member;
    return MemberStanding::Stranger;
  };
  h.roster_verdict = [p, standing](std::string_view pubkey_hex, std::string_view subnet) {
    return standing(store::RosterStore::load_from(p->roster), pubkey_hex, subnet);
  };
  h.roster_verdicts = [p, standing](std::string_view pubkey_hex, const std::vector<std::string>& subnets) {
    const store::RosterStore roster = store::RosterStore::load_from(p->roster);
    std::vector<MemberStanding> out;
    out.reserve(subnets.size());
    for (const std::string& subnet : subnets) out.push_back(standing(roster, pubkey_hex, subnet));
    return out;
  };
  h.adopt_seed = [p](std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch,
                     const std::set<std::string>& proved) {
    if (seed.size() != 20 || !proved.contains(std::string(subnet))) return false;
    auto saved = store::SubnetStore::update_at(p->subnets, [&](store::SubnetStore& s) {
      auto adopted = s.adopt_seed(subnet, seed.first<20>(), epoch);
      return adopted && *adopted;
    });
    return saved && *saved;
  };
  return h;
}

}  // namespace kyt::pairing
