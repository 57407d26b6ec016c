/*
 * Covers how a home subnet is chosen, inherited, looked up through a parent and filled in
 * afterwards. The first two tests work on records in memory; the other two build small perch trees
 * in a temporary directory, since those functions read records from disk. A recording seed
 * callback shows when a home was newly assigned rather than carried over.
 */
#include "kyt-identity/home_subnet.h"

#include <gtest/gtest.h>

#include "kyt-store/perch_store.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

using Seeds = std::vector<std::pair<std::string, std::string>>;

TEST(HomeSubnet, ResolveAndTexts) {
  const std::vector<std::string> none, one{"lab"}, two{"lab", "home"};
  EXPECT_EQ(resolve_home_subnet(none, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(resolve_home_subnet(one, std::nullopt).value(), "lab");
  // Naming a subnet settles what would be ambiguous with two of them.
  EXPECT_EQ(resolve_home_subnet(two, "home").value(), "home");
  auto amb = resolve_home_subnet(two, std::nullopt);
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().message(),
            "this node holds 2 subnets (lab, home) — pass --subnet <name> (home is assigned at "
            "creation, no guessing)");
  // "Lab" differs from "lab" only in case and is still refused, though the node has a single
  // subnet.
  auto nm = resolve_home_subnet(one, "Lab");
  ASSERT_FALSE(nm);
  EXPECT_EQ(nm.error().message(), "not a member of subnet 'Lab' — cannot home an endpoint there");
}

TEST(HomeSubnet, InheritRegistration) {
  const std::vector<std::string> one{"lab"}, two{"lab", "home"};
  Seeds seeded;
  SeedSyncSubnets seed = [&](const std::string& id, const std::string& s) { seeded.emplace_back(id, s); };
  auto fresh = [] { return InfoJson::new_record("scout", "1", 1, "s", "ready_agent"); };

  struct AdapterCase {
    std::optional<std::string> previous;
    std::optional<std::string> given;
    std::optional<std::string> want;
  };
  // Each row gives the previous adapter, the one passed now and the expected result. A profile
  // after the colon is kept only while the name before it stays the same or no adapter is passed.
  const AdapterCase adapters[] = {
      {"claude:fast", "claude", "claude:fast"},  // the profile survives
      {"claude:fast", "codex", "codex"},
      {"claude", "claude", "claude"},
      {"claude", "codex", "codex"},
      {"claude:fast", std::nullopt, "claude:fast"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : adapters) {
    InfoJson prev = fresh();
    prev.adapter = c.previous;
    prev.home_subnet = "lab";
    prev.resources = "blurb";
    prev.auto_suspend_after_ms = 9;
    InfoJson next = fresh();
    // Two subnets without a request would be ambiguous, so success here shows that an existing
    // home skips the resolving step.
    auto r = inherit_registration(next, &prev, two, seed, std::nullopt, c.given);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);  // home carried over, not assigned
    EXPECT_EQ(next.adapter, c.want);
    EXPECT_EQ(next.home_subnet, "lab");
    EXPECT_EQ(next.resources, "blurb");
    EXPECT_EQ(next.auto_suspend_after_ms, 9u);
  }
  // Carrying a home over must not seed it again in any of the cases above.
  EXPECT_TRUE(seeded.empty());

  // A previous record without a home gets one; a refusal is then ignored.
  InfoJson prev = fresh();
  InfoJson next = fresh();
  EXPECT_EQ(inherit_registration(next, &prev, one, seed, std::nullopt, std::nullopt), true);
  EXPECT_EQ(next.home_subnet, "lab");
  EXPECT_EQ(seeded, (Seeds{{"scout", "lab"}}));
  next = fresh();
  // The result is a value of false, not an error, although two subnets are ambiguous.
  EXPECT_EQ(inherit_registration(next, &prev, two, seed, std::nullopt, std::nullopt), false);

  // Without a previous record a refusal is returned.
  next = fresh();
  auto refused = inherit_registration(next, nullptr, two, seed, std::nullopt, "claude");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HomeSubnetError::Kind::Ambiguous);
  next = fresh();
  // The request picks "home" out of the two, so the registration refused above now succeeds.
  EXPECT_EQ(inherit_registration(next, nullptr, two, seed, "home", "claude"), true);
  EXPECT_EQ(next.home_subnet, "home");
  EXPECT_EQ(next.adapter, "claude");
}

TEST(HomeSubnet, ChildrenAskTheirParent) {
  testing::TempDir tmp;
  const fs::path root = tmp / "ulkery";
  fs::create_directories(root / "scout");
  InfoJson parent = InfoJson::new_record("scout", "1", 1, "s", "ready_agent");
  parent.home_subnet = "lab";
  ASSERT_TRUE(write_info_json(root / "scout", parent));
  // No perch exists for either child; the name alone leads to the parent's record.
  EXPECT_EQ(requested_home_subnet("scout-w4", std::nullopt, root), "lab");
  EXPECT_EQ(requested_home_subnet("scout-psyche", std::nullopt, root), "lab");
  // An explicit request wins over the parent's "lab" and comes back without a membership check.
  EXPECT_EQ(requested_home_subnet("scout-w4", "other", root), "other");
  // "scout" has a home in its own record, but a plain name has no parent to ask, so nothing is
  // returned.
  EXPECT_EQ(requested_home_subnet("scout", std::nullopt, root), std::nullopt);
  // The name has the form of a child, but its parent "ghost" has no record.
  EXPECT_EQ(parent_home_subnet("ghost-w1", root), std::nullopt);
}

TEST(HomeSubnet, BackfillWithExactlyOneSubnet) {
  testing::TempDir tmp;
  const fs::path root = tmp / "ulkery";
  auto make = [&](const fs::path& dir, const std::string& id, std::optional<std::string> home) {
    fs::create_directories(dir);
    InfoJson r = InfoJson::new_record(id, "1", 1, "s", "ready_agent");
    r.home_subnet = std::move(home);
    ASSERT_TRUE(write_info_json(dir, r));
  };
  make(root / "a", "a", std::nullopt);
  make(root / "b", "b", "other");
  // A nested child without a home, placed here to show that the backfill stays at the top level.
  make(root / "a" / "nested" / "a-w1", "a-w1", std::nullopt);
  Seeds seeded;
  SeedSyncSubnets seed = [&](const std::string& id, const std::string& s) { seeded.emplace_back(id, s); };

  const std::vector<std::string> two{"lab", "x"};
  // Two subnets leave the tree untouched, which the next read confirms on disk.
  EXPECT_TRUE(backfill_home_subnet(root, two, seed).empty());
  EXPECT_FALSE(read_info_json(root / "a")->home_subnet);

  const std::vector<std::string> one{"lab"};
  EXPECT_EQ(backfill_home_subnet(root, one, seed), std::vector<std::string>{"a"});
  EXPECT_EQ(read_info_json(root / "a")->home_subnet, "lab");
  EXPECT_EQ(read_info_json(root / "b")->home_subnet, "other");
  EXPECT_FALSE(read_info_json(root / "a" / "nested" / "a-w1")->home_subnet);
  // Only "a" was seeded: "b" kept its own home and the nested child was not visited.
  EXPECT_EQ(seeded, (Seeds{{"a", "lab"}}));
  // A second run finds nothing to fill, so repeating the backfill at each start changes nothing
  // more.
  EXPECT_TRUE(backfill_home_subnet(root, one, seed).empty());
}

}  // namespace
}  // namespace kyt::store
