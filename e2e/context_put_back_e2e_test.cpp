// An agent's work tree on B moved away, checked out again by B's next pull
// of A's edits, and then put back by hand over the folder checked out in
// its place (as a restore from a backup would): B's next role commit keeps
// every text A wrote meanwhile, and every machine ends with A's texts and
// B's new role.
#include <gtest/gtest.h>

#include <filesystem>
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

class ContextPutBack : public ContextSyncAcrossNodes {
 protected:
  explicit ContextPutBack(const std::vector<std::string>& names = {"alpha", "beta"})
      : ContextSyncAcrossNodes(names) {}
  // Pulls run on their period (every second), not only when nudged.
  void SetUp() override {}

  void moved_away_and_put_back() {
    ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
    testing::DaemonHome &a = nodes[0], &b = nodes[1];
    ASSERT_NO_FATAL_FAILURE(set_role(a, "first role"));
    write_file(a, "notes.md", "notes, first\n");
    ASSERT_NO_FATAL_FAILURE(set_role(a, "first role, with notes"));
    ASSERT_TRUE(eventually([&] { return all_hold(a); }, 60s)) << histories() << nodes.logs();

    const fs::path moved = b.env.root() / "scribe-moved";
    fs::rename(tree(b), moved);
    write_file(a, "new-a.md", "written on A\n");
    write_file(a, "notes.md", "notes, changed on A\n");
    ASSERT_NO_FATAL_FAILURE(set_role(a, "second role"));
    // B checks the tree out again at A's tip, and says so.
    ASSERT_TRUE(eventually([&] { return all_hold(a) && fs::exists(tree(b) / "new-a.md"); }, 60s))
        << histories() << nodes.logs();
    // Whichever peer's pull came first (on three machines, C holds A's tip
    // too) checked it out.
    const auto remade = [&] {
      for (const std::string& line : lines_with(b.log(), "SYNC_TREE_REMADE:"))
        if (line.find(":a-scribe:") != std::string::npos) return true;
      return false;
    };
    ASSERT_TRUE(eventually(remade)) << b.log();

    // The folder checked out in its place goes, and the old one comes back.
    fs::remove_all(tree(b));
    fs::rename(moved, tree(b));
    const fs::path file = b.env.root() / "role.txt";
    std::ofstream(file) << "role set on B";
    auto r = b.run({"endpoint", "role", "--id", "scribe", "--overwrite", file.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_NE(r.err.find("ROLE_SET:scribe (13 bytes)\n"), std::string::npos) << r.err;
    // Named by the command or, had a pull come first, on B's log.
    EXPECT_TRUE(r.err.find("CONTEXT_TREE:scribe: the work tree folder ") != std::string::npos ||
                !lines_with(b.log(), "SYNC_TREE_PUT_BACK:").empty())
        << r.err << b.log();

    ASSERT_TRUE(eventually([&] { return all_hold(b); }, 60s)) << histories() << nodes.logs();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      SCOPED_TRACE(nodes[i].computer);
      EXPECT_EQ(testing::read_file(tree(nodes[i]) / "new-a.md"), "written on A\n") << histories();
      EXPECT_EQ(testing::read_file(tree(nodes[i]) / "notes.md"), "notes, changed on A\n");
      EXPECT_EQ(role_of(nodes[i]), "role set on B");
      EXPECT_EQ(worktree_status(nodes[i]), "");
    }
  }
};

TEST_F(ContextPutBack, ATreeMovedAwayAndPutBackKeepsTheOtherMachinesTextsOnTwoMachines) {
  moved_away_and_put_back();
}

class ContextPutBackOnThree : public ContextPutBack {
 protected:
  ContextPutBackOnThree() : ContextPutBack({"alpha", "beta", "gamma"}) {}
};

TEST_F(ContextPutBackOnThree, ATreeMovedAwayAndPutBackKeepsTheOtherMachinesTextsOnThreeMachines) {
  moved_away_and_put_back();
}

}  // namespace
}  // namespace kyt
