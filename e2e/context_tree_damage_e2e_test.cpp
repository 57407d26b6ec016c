// Context sync between daemons pulling every second while one agent's work
// tree on B is damaged and then put back: its folder made a link to another
// agent's tree or elsewhere, or a plain file, or git's index of it left
// locked by hand (which B's daemon removes, as no git holds it).
// Nothing of the agent reaches another agent's tree or branch on any
// machine, B names the folder, and once the damage is undone B takes the
// tip it already fetched, with no new commit anywhere. And a file written
// where a branch is about to arrive stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/context_nodes_test_support.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::context_nodes::ContextSyncAcrossNodes;
using testing::context_nodes::lines_with;
using namespace std::chrono_literals;

class ContextTreeDamage : public ContextSyncAcrossNodes {
 protected:
  explicit ContextTreeDamage(const std::vector<std::string>& names = {"alpha", "beta"})
      : ContextSyncAcrossNodes(names) {}
  // Pulls run on their period (every second), not only when nudged.
  void SetUp() override {}

  static fs::path agent_tree(testing::DaemonHome& home, const std::string& id) {
    return home.env.kyt_home() / "tracked" / "agents" / id;
  }
  static std::string tip_of(testing::DaemonHome& home, const std::string& branch) {
    return git(seed(home), {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).out;
  }
  void role(testing::DaemonHome& home, const std::string& id, const std::string& text) {
    const fs::path file = home.env.root() / "role.txt";
    std::ofstream(file, std::ios::trunc) << text;
    auto r = home.run({"endpoint", "role", "--id", id, "--overwrite", file.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  static std::vector<std::string> registrations(testing::DaemonHome& home) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(seed(home) / "worktrees", ec)) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
  }
  // Every end holds scribe's and zz's tips as A has them, scribe's checked out.
  bool all_hold_a() {
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      if (tip_of(nodes[i], "a-scribe") != tip_of(nodes[0], "a-scribe") || !checked_out(nodes[i])) return false;
      if (tip_of(nodes[i], "a-zz") != tip_of(nodes[0], "a-zz")) return false;
    }
    return true;
  }

  // scribe's folder on B made into each shape in turn while A edits scribe.
  void damage_and_heal() {
    ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both({"zz"}));
    testing::DaemonHome &a = nodes[0], &b = nodes[1];
    ASSERT_NO_FATAL_FAILURE(set_role(a, "first role"));
    ASSERT_NO_FATAL_FAILURE(role(a, "zz", "zz's role"));
    ASSERT_TRUE(eventually(
        [&] { return all_hold_a() && fs::exists(agent_tree(b, "zz") / "live-role.md"); }, 60s))
        << nodes.logs();
    const std::string zz_tip = tip_of(a, "a-zz");
    const std::vector<std::string> registered = registrations(b);
    const fs::path scribe = agent_tree(b, "scribe"), aside = b.env.root() / "scribe-aside";
    const fs::path elsewhere = b.env.root() / "elsewhere";
    fs::create_directories(elsewhere);
    struct Shape {
      const char* name;
      std::function<void()> make;
      std::string said;
    };
    const Shape shapes[] = {
        {"a link to zz's tree", [&] { fs::create_directory_symlink(agent_tree(b, "zz"), scribe); },
         "is a symbolic link"},
        {"a link elsewhere", [&] { fs::create_directory_symlink(elsewhere, scribe); }, "is a symbolic link"},
        {"a plain file", [&] { std::ofstream(scribe) << "not a folder\n"; }, "is not a folder"},
        {"git's index locked", [&] { std::ofstream(seed(b) / "worktrees" / "scribe" / "index.lock") << ""; },
         "index.lock"},
    };
    int round = 0;
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      ++round;
      const bool moves_folder = std::string_view(shape.name) != "git's index locked";
      if (moves_folder) fs::rename(scribe, aside);
      shape.make();
      const std::string text = "role " + std::to_string(round);
      write_file(a, "newA-" + std::to_string(round) + ".md", "from A, round " + std::to_string(round) + "\n");
      ASSERT_NO_FATAL_FAILURE(set_role(a, text));
      const std::string a_tip = scribe_tip(a);
      const std::string refused = "PUMP_PEER_FAIL:" + a.id() + ":a-scribe: ";
      const auto said = [&] {
        std::size_t n = 0;
        for (const std::string& line : lines_with(b.log(), refused)) n += line.find(shape.said) != std::string::npos;
        return n;
      };
      const std::size_t before = said();
      if (moves_folder) {
        // Said each pull while the damage stays, not once only.
        ASSERT_TRUE(eventually([&] { return said() >= before + 2; }, 60s)) << b.log();
      } else {
        // No git holds a lock nobody removes: the daemon removes it.
        const std::string swept = "STALE_LOCK_SWEPT:" + (seed(b) / "worktrees" / "scribe" / "index.lock").string();
        ASSERT_TRUE(eventually([&] { return lines_with(b.log(), swept).size() == static_cast<std::size_t>(1); }, 60s))
            << b.log();
      }

      for (std::size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(nodes[i].computer);
        EXPECT_EQ(tip_of(nodes[i], "a-zz"), zz_tip) << histories();
        EXPECT_FALSE(fs::exists(agent_tree(nodes[i], "zz") / ("newA-" + std::to_string(round) + ".md")));
        EXPECT_FALSE(fs::exists(agent_tree(nodes[i], "zz") / ".conflicts"));
        EXPECT_TRUE(lines_with(nodes[i].log(), "SYNC_CONFLICT:").empty()) << nodes[i].log();
      }
      EXPECT_TRUE(fs::is_empty(elsewhere));
      EXPECT_EQ(registrations(b), registered);

      // Undone (the lock by the daemon): B takes the tip it holds, A making
      // no new commit.
      if (moves_folder) {
        fs::remove(scribe);
        fs::rename(aside, scribe);
      }
      ASSERT_TRUE(eventually([&] { return all_hold_a(); }, 60s)) << histories() << nodes.logs();
      EXPECT_EQ(scribe_tip(a), a_tip);
      EXPECT_EQ(role_of(b), text);
      EXPECT_EQ(testing::read_file(tree(b) / ("newA-" + std::to_string(round) + ".md")),
                "from A, round " + std::to_string(round) + "\n");
    }
  }
};

TEST_F(ContextTreeDamage, AFolderMadeALinkOrAFileOrALockedIndexIsRefusedAndHealsOnTwoMachines) {
  damage_and_heal();
}

class ContextTreeDamageOnThree : public ContextTreeDamage {
 protected:
  ContextTreeDamageOnThree() : ContextTreeDamage({"alpha", "beta", "gamma"}) {}
};

TEST_F(ContextTreeDamageOnThree, AFolderMadeALinkOrAFileOrALockedIndexIsRefusedAndHealsOnThreeMachines) {
  damage_and_heal();
}

// B writes into scribe's folder before scribe's branch has ever reached
// it: the branch still arrives and is checked out around B's file, which
// stays as written and reaches A with B's next commit.
TEST_F(ContextSyncAcrossNodes, AFileWrittenWhereABranchIsAboutToArriveStaysAndTravels) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const std::string mine = "written on B before scribe's branch came\n";
  write_file(b, "notes-from-b.md", mine);
  ASSERT_NO_FATAL_FAILURE(set_role(a, "first role"));
  const std::string a_tip = scribe_tip(a);
  ASSERT_TRUE(pull_until(b, [&] { return scribe_tip(b) == a_tip && checked_out(b); })) << histories() << nodes.logs();
  EXPECT_EQ(testing::read_file(role_file(b)), "first role");
  EXPECT_EQ(testing::read_file(tree(b) / "notes-from-b.md"), mine);

  ASSERT_NO_FATAL_FAILURE(set_role(b, "second role"));
  ASSERT_NO_FATAL_FAILURE(settle());
  for (testing::DaemonHome* home : {&a, &b}) {
    SCOPED_TRACE(home->computer);
    EXPECT_EQ(testing::read_file(tree(*home) / "notes-from-b.md"), mine);
    EXPECT_EQ(testing::read_file(role_file(*home)), "second role");
    EXPECT_EQ(worktree_status(*home), "");
  }
}

}  // namespace
}  // namespace kyt
