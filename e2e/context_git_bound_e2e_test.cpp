// A git step of an agent's role commit on B cut off at its bound (a small
// one set for the test, a large file in the tree): the command fails
// saying what to do, the lock the killed git held goes with it, and once
// the file is gone B's next role commit goes through and reaches every
// machine, with no daemon restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "e2e/context_nodes_test_support.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::context_nodes::ContextSyncAcrossNodes;
using namespace std::chrono_literals;

class ContextGitBound : public ContextSyncAcrossNodes {
 protected:
  explicit ContextGitBound(const std::vector<std::string>& names = {"alpha", "beta"})
      : ContextSyncAcrossNodes(names) {}
  // Pulls run on their period (every second), not only when nudged.
  void SetUp() override {}

  void cut_off_and_go_on() {
    ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
    testing::DaemonHome &a = nodes[0], &b = nodes[1];
    ASSERT_NO_FATAL_FAILURE(set_role(a, "first role"));
    ASSERT_TRUE(eventually([&] { return all_hold(a); }, 60s)) << histories() << nodes.logs();

    // 64 MB that do not compress: far more than git stages in 0.2 s.
    {
      std::ofstream big(tree(b) / "big.bin", std::ios::binary);
      std::mt19937_64 gen(7);
      std::vector<std::uint64_t> block(1 << 16);
      for (int i = 0; i < 128; ++i) {
        for (auto& w : block) w = gen();
        big.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    const fs::path file = b.env.root() / "role.txt";
    std::ofstream(file) << "cut off";
    auto cut = b.env.run({"endpoint", "role", "--id", "scribe", "--overwrite", file.string()},
                         {{"COMPUTERNAME", b.computer}, {"KYT_GIT_TIME_LIMIT_MS", "200"}});
    ASSERT_TRUE(cut.exited_with(1)) << cut.describe();
    EXPECT_NE(cut.err.find("ROLE_FAIL:scribe: commit: git add timed out after 0.2s"), std::string::npos) << cut.err;
    EXPECT_NE(cut.err.find("is too large for git to go through within 0.2s: move large files"), std::string::npos)
        << cut.err;
    EXPECT_FALSE(fs::exists(seed(b) / "worktrees" / "scribe" / "index.lock"));

    fs::remove(tree(b) / "big.bin");
    ASSERT_NO_FATAL_FAILURE(set_role(b, "role set on B"));
    ASSERT_TRUE(eventually([&] { return all_hold(b); }, 60s)) << histories() << nodes.logs();
    for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(role_of(nodes[i]), "role set on B") << nodes[i].computer;
  }
};

TEST_F(ContextGitBound, AGitStepCutOffAtItsBoundLeavesNoLockOnTwoMachines) { cut_off_and_go_on(); }

class ContextGitBoundOnThree : public ContextGitBound {
 protected:
  ContextGitBoundOnThree() : ContextGitBound({"alpha", "beta", "gamma"}) {}
};

TEST_F(ContextGitBoundOnThree, AGitStepCutOffAtItsBoundLeavesNoLockOnThreeMachines) { cut_off_and_go_on(); }

}  // namespace
}  // namespace kyt
