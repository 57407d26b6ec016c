#pragma once
// Bringing this node's roster level with a subnet's members before it
// serves their streams. A node that was cut off from every member of a
// subnet (its daemon stopped, its link down) or that just learnt a new seed
// or removal from one peer may be the last to hear that a node was removed:
// the first peer it meets may be that node, still proving a seed this node
// takes for current. So when the first connection of a subnet is proved, or
// an exchange changes this node's seeds or removals, the node runs the
// membership exchange with every other live member it knows, and holds back
// the streams of that subnet's connections until each of them was heard
// (its exchange ran) or could not be reached, or the bound ran out. Once
// level, a removed peer's streams meet a roster that names its removal.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kyt::daemon {

class RosterLevelling {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection to `peer` was proved for `subnets`. `changed`: its exchange
  // changed this node's seeds or removals; `first`: the subnets of it no
  // other live connection had. `members(subnet)` gives that subnet's live
  // members other than this node. The peer counts as heard; the subnets
  // that start levelling now are returned with the members to reach (each
  // once), which the caller dials and reports on with `heard`. A change
  // starts a subnet's level afresh: a member out of reach on the old seed
  // may be reached on the new one.
  std::vector<std::string> proved(const std::string& peer, const std::set<std::string>& subnets, bool changed,
                                  const std::set<std::string>& first,
                                  const std::function<std::vector<std::string>(const std::string&)>& members,
                                  Clock::time_point now, Clock::duration bound);
  // The member's exchange, dialed at `dialed_at`, ran or could not reach
  // it: that counts for the levels started by then.
  void heard(const std::string& peer, Clock::time_point dialed_at);
  // Whether streams of a connection proved for `subnets` wait now.
  bool holds(const std::set<std::string>& subnets, Clock::time_point now);
  // The subnets levelling now.
  std::set<std::string> levelling(Clock::time_point now);

 private:
  struct Level {
    Clock::time_point since;
    Clock::time_point until;
    std::set<std::string> waiting;  // members not heard yet
  };
  // The lock is held: drops the levels that are done.
  void settle(Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Level> levels_;
};

}  // namespace kyt::daemon
