#include "kyt-nethost/roster_levelling.h"

#include <gtest/gtest.h>

namespace kyt::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = RosterLevelling::Clock;

// "lab" has members a, b, e; "home" has a only.
std::vector<std::string> members(const std::string& subnet) {
  if (subnet == "lab") return {"a", "b", "e"};
  if (subnet == "home") return {"a"};
  return {};
}

TEST(RosterLevelling, WhatStartsALevelAndWhoMustBeHeard) {
  struct Case {
    const char* name;
    bool changed;
    std::set<std::string> first;
    std::vector<std::string> reach;  // from a connection to e proved for lab and home
    std::set<std::string> levelling;
  };
  const Case cases[] = {
      {"nothing new, other connections live", false, {}, {}, {}},
      {"the first connection of lab", false, {"lab"}, {"a", "b"}, {"lab"}},
      {"an exchange that changed seeds or removals", true, {}, {"a", "b"}, {"home", "lab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RosterLevelling l;
    const auto now = Clock::now();
    EXPECT_EQ(l.proved("e", {"lab", "home"}, c.changed, c.first, members, now, 5s), c.reach);
    EXPECT_EQ(l.levelling(now), c.levelling);
    EXPECT_EQ(l.holds({"lab"}, now), c.levelling.contains("lab"));
    EXPECT_FALSE(l.holds({"work"}, now));
  }
}

// Streams wait until every member was heard (by its own connection or a
// dial that ended), or the bound ran out. A change starts the level afresh:
// a dial made before it counts no more, a member connected since does.
TEST(RosterLevelling, ALevelEndsWhenAllWereHeardOrAtItsBound) {
  RosterLevelling l;
  const auto now = Clock::now();
  ASSERT_EQ(l.proved("e", {"lab"}, false, {"lab"}, members, now, 5s), (std::vector<std::string>{"a", "b"}));
  l.heard("a", now);
  EXPECT_TRUE(l.holds({"lab"}, now));
  EXPECT_TRUE(l.proved("e", {"lab"}, false, {"lab"}, members, now, 5s).empty());  // already levelling
  const auto later = now + 1s;
  EXPECT_EQ(l.proved("b", {"lab"}, true, {}, members, later, 5s), (std::vector<std::string>{"a", "e"}));
  l.heard("a", now);  // dialed on the old seed
  l.heard("e", later);
  EXPECT_TRUE(l.holds({"lab"}, later));
  EXPECT_TRUE(l.proved("a", {"lab"}, false, {}, members, later, 5s).empty());
  EXPECT_FALSE(l.holds({"lab"}, later));

  ASSERT_FALSE(l.proved("e", {"lab"}, true, {}, members, now, 5s).empty());
  EXPECT_TRUE(l.holds({"lab"}, now + 4s));
  EXPECT_FALSE(l.holds({"lab"}, now + 5s));
  // A subnet with no other member has nobody to level with.
  EXPECT_TRUE(l.proved("a", {"home"}, true, {"home"}, members, now, 5s).empty());
  EXPECT_FALSE(l.holds({"home"}, now));
}

}  // namespace
}  // namespace kyt::daemon
