/*
 * Keeps, per subnet, the set of members still to be heard and the time at which waiting for them
 * ends. `proved` opens these levels and returns whom to dial, `heard` crosses members off, and
 * `holds` and `levelling` ask what is still open. No timer runs: under the one mutex, each of
 * these calls drops finished levels itself through `settle`.
 */
#include "kyt-nethost/roster_levelling.h"

#include <algorithm>

namespace kyt::daemon {

std::vector<std::string> RosterLevelling::proved(
    const std::string& peer, const std::set<std::string>& subnets, bool changed, const std::set<std::string>& first,
    const std::function<std::vector<std::string>(const std::string&)>& members, Clock::time_point now,
    Clock::duration bound) {
  std::lock_guard lock(mu_);
  settle(now);
  for (auto& [name, level] : levels_)
    if (subnets.contains(name)) level.waiting.erase(peer);
  std::set<std::string> to_reach;
  for (const std::string& subnet : subnets) {
    // Without a change, a subnet already levelling is left alone, so repeated connections can't
    // push its end further out.
    if (!changed && (!first.contains(subnet) || levels_.contains(subnet))) continue;
    Level level{now, now + bound, {}};
    if (members) {
      for (const std::string& m : members(subnet))
        if (m != peer) level.waiting.insert(m);
    }
    if (level.waiting.empty()) continue;
    to_reach.insert(level.waiting.begin(), level.waiting.end());
    levels_.insert_or_assign(subnet, std::move(level));
  }
  return {to_reach.begin(), to_reach.end()};
}

void RosterLevelling::heard(const std::string& peer, Clock::time_point dialed_at) {
  std::lock_guard lock(mu_);
  for (auto& [name, level] : levels_)
    if (level.since <= dialed_at) level.waiting.erase(peer);
  settle(Clock::now());
}

bool RosterLevelling::holds(const std::set<std::string>& subnets, Clock::time_point now) {
  std::lock_guard lock(mu_);
  settle(now);
  return std::ranges::any_of(subnets, [&](const std::string& s) { return levels_.contains(s); });
}

std::set<std::string> RosterLevelling::levelling(Clock::time_point now) {
  std::lock_guard lock(mu_);
  settle(now);
  std::set<std::string> out;
  for (const auto& [name, level] : levels_) out.insert(name);
  return out;
}

void RosterLevelling::settle(Clock::time_point now) {
  std::erase_if(levels_, [&](const auto& entry) { return entry.second.waiting.empty() || now >= entry.second.until; });
}

}  // namespace kyt::daemon
