// Context sync between two daemons when something on one machine is off: a
// conflict copy whose name flattens like another file's stays with its own
// file, a branch ref deleted by hand on one end costs no file on either end,
// and a damaged git object on one end is said once on that end, with the
// puller's failure one short line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "e2e/context_nodes_test_support.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::context_nodes::ContextSyncAcrossNodes;
using testing::context_nodes::header;
using testing::context_nodes::lines_with;
using testing::context_nodes::occurrences;
using namespace std::chrono_literals;

// sub/x.md conflicts, and B files A's text as the copy
// .conflicts/sub_x.md.<hash>.md. Then sub_x.md arrives on B with a newer
// vector while B has a change of its own: B's merge writes sub_x.md and
// must leave the copy of sub/x.md alone, and so must A once it takes B's
// merge. Both texts of sub/x.md are on both ends at the end.
TEST_F(ContextSyncAcrossNodes, ACopyOfAFileStaysWhenAFileWhoseNameFlattensAlikeArrives) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const std::string role = "Keeps the notes.";
  ASSERT_NO_FATAL_FAILURE(set_role(a, role));
  write_file(a, "sub/x.md", header("n1:1") + "base\n");
  write_file(a, "sub_x.md", header("n1:1") + "base\n");
  ASSERT_NO_FATAL_FAILURE(set_role(a, role));
  ASSERT_NO_FATAL_FAILURE(settle());

  const std::string on_a = header("n1:2,n2:1") + "sub/x.md from A\n";
  const std::string on_b = header("n1:1,n2:2") + "sub/x.md from B\n";
  write_file(a, "sub/x.md", on_a);
  ASSERT_NO_FATAL_FAILURE(set_role(a, role));
  write_file(b, "sub/x.md", on_b);
  ASSERT_NO_FATAL_FAILURE(set_role(b, role));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_EQ(copies(b).size(), 1U) << histories();
  ASSERT_TRUE(copies(b).begin()->first.starts_with("sub_x.md.")) << copies(b).begin()->first;

  const std::string newer = header("n1:9,n2:9") + "sub_x.md, newer than both\n";
  write_file(a, "sub_x.md", newer);
  ASSERT_NO_FATAL_FAILURE(set_role(a, role));
  write_file(b, "notes.md", "a change of B's own\n");
  ASSERT_NO_FATAL_FAILURE(set_role(b, role));
  ASSERT_NO_FATAL_FAILURE(settle());

  for (testing::DaemonHome* home : {&a, &b}) {
    SCOPED_TRACE(home->computer);
    const std::multiset<std::string> held = texts(*home);
    EXPECT_EQ(held.count(on_a), 1U) << histories();
    EXPECT_EQ(held.count(on_b), 1U) << histories();
    EXPECT_EQ(testing::read_file(tree(*home) / "sub_x.md"), newer);
    EXPECT_EQ(worktree_status(*home), "");
  }
}

// Both ends change scribe's context and each merges the other's change
// before either sees the other's merge (done here by hand with both daemons
// down): each holds the same files under a merge of its own. Once the
// daemons run, the two merges are joined and both ends hold one commit.
TEST_F(ContextSyncAcrossNodes, MergesMadeOnBothEndsAtOnceEndOnOneCommit) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const std::string role = "Keeps the notes.";
  ASSERT_NO_FATAL_FAILURE(set_role(a, role));
  ASSERT_NO_FATAL_FAILURE(settle());

  for (testing::DaemonHome* home : {&a, &b}) {
    auto stopped = home->run({"daemon", "stop"});
    ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  }
  write_file(a, "from-a.md", "written on A\n");
  ASSERT_NO_FATAL_FAILURE(set_role(a, role));
  write_file(b, "from-b.md", "written on B\n");
  ASSERT_NO_FATAL_FAILURE(set_role(b, role));
  const std::string a_tip = scribe_tip(a), b_tip = scribe_tip(b);
  for (auto [home, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto fetched = git(tree(*home), {"fetch", "-q", seed(*other).string(), "refs/heads/a-scribe"});
    ASSERT_TRUE(fetched.exited_with(0)) << fetched.describe();
  }
  for (auto [home, theirs] : {std::pair{&a, b_tip}, std::pair{&b, a_tip}}) {
    const std::string id = theirs.substr(0, theirs.find('\n'));
    auto merged = git(tree(*home), {"-c", "user.name=hand", "-c", "user.email=hand@localhost", "merge", "-q",
                                    "--no-edit", id});
    ASSERT_TRUE(merged.exited_with(0)) << merged.describe();
  }
  ASSERT_NE(scribe_tip(a), scribe_tip(b));
  ASSERT_EQ(scribe_files(a), scribe_files(b));

  ASSERT_NO_FATAL_FAILURE(a.start(nodes.netns(0)));
  ASSERT_NO_FATAL_FAILURE(b.start(nodes.netns(1)));
  ASSERT_TRUE(pull_both_until_one_tip()) << histories() << nodes.logs();
  for (testing::DaemonHome* home : {&a, &b}) {
    SCOPED_TRACE(home->computer);
    EXPECT_EQ(testing::read_file(tree(*home) / "from-a.md"), "written on A\n");
    EXPECT_EQ(testing::read_file(tree(*home) / "from-b.md"), "written on B\n");
    EXPECT_TRUE(copies(*home).empty()) << histories();
    EXPECT_EQ(worktree_status(*home), "");
  }
}

// B's branch ref is deleted by hand while A adds a file and changes the
// role, and B holds a file of its own. B's next pull makes the branch again
// at A's tip and says so on its log; B's next role change then changes only
// the role, and A keeps its file and receives B's.
TEST_F(ContextSyncAcrossNodes, ABranchRefDeletedOnOneEndCostsNoFileOnEither) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(set_role(a, "first role"));
  write_file(a, "notes.md", "notes\n");
  ASSERT_NO_FATAL_FAILURE(set_role(a, "first role"));
  ASSERT_NO_FATAL_FAILURE(settle());

  write_file(a, "added.md", "added on A\n");
  ASSERT_NO_FATAL_FAILURE(set_role(a, "second role"));
  const std::string a_tip = scribe_tip(a);
  const fs::path seed_b = seed(b);
  auto deleted = git(seed_b, {"update-ref", "-d", "refs/heads/a-scribe"});
  ASSERT_TRUE(deleted.exited_with(0)) << deleted.describe();
  write_file(b, "mine.md", "only on B\n");

  ASSERT_TRUE(pull_until(b, [&] { return descends_from(b, a_tip); })) << histories() << nodes.logs();
  const std::string missing = "SYNC_REF_MISSING:" + a.id() + ":a-scribe:";
  EXPECT_TRUE(eventually([&] { return !lines_with(b.log(), missing).empty(); })) << b.log();
  EXPECT_EQ(lines_with(b.log(), missing).size(), 1U) << b.log();
  ASSERT_NO_FATAL_FAILURE(set_role(b, "third role"));
  ASSERT_NO_FATAL_FAILURE(settle());

  for (testing::DaemonHome* home : {&a, &b}) {
    SCOPED_TRACE(home->computer);
    EXPECT_EQ(testing::read_file(role_file(*home)), "third role");
    EXPECT_EQ(testing::read_file(tree(*home) / "notes.md"), "notes\n");
    EXPECT_EQ(testing::read_file(tree(*home) / "added.md"), "added on A\n");
    EXPECT_EQ(testing::read_file(tree(*home) / "mine.md"), "only on B\n");
    EXPECT_EQ(worktree_status(*home), "");
  }
}

// An object of scribe's newest commit on A is damaged. B's pulls fail, each
// with one short line on B's log; A says once which branch it cannot pack
// and how to repair its store, however often B asks.
TEST_F(ContextSyncAcrossNodes, ADamagedObjectIsSaidOnceWhereItIsAndBrieflyWhereItIsPulled) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(set_role(a, "first role"));
  ASSERT_NO_FATAL_FAILURE(settle());

  // A pull nudged while settling may still come and take the new file
  // before it is damaged: then a newer one is damaged, until B lacks it.
  const fs::path seed_a = seed(a);
  const fs::path seed_b = seed(b);
  std::string blob;
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 5) << histories() << nodes.logs();
    write_file(a, "damaged.md", "soon unreadable on A, take " + std::to_string(round) + "\n");
    ASSERT_NO_FATAL_FAILURE(set_role(a, "first role"));
    blob = git(seed_a, {"rev-parse", "a-scribe:damaged.md"}).out.substr(0, 40);
    const fs::path object = seed_a / "objects" / blob.substr(0, 2) / blob.substr(2);
    ASSERT_TRUE(fs::exists(object)) << object;
    fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(object, std::ios::binary | std::ios::trunc) << "not a git object";
    if (!git(seed_b, {"cat-file", "-e", blob}).exited_with(0)) break;
  }

  const std::string fail = "PUMP_PEER_FAIL:" + a.id() + ":sync refused: ";
  ASSERT_TRUE(pull_until(b, [&] { return lines_with(b.log(), fail).size() >= 3; }, 90s)) << nodes.logs();
  for (const std::string& line : lines_with(b.log(), fail)) {
    EXPECT_EQ(line, fail + "bundle failed: git cannot pack a-scribe on the serving machine (its daemon log says why)");
  }
  // Nothing of git's own text reaches B's log.
  EXPECT_EQ(b.log().find("bundle create"), std::string::npos) << b.log();
  EXPECT_TRUE(lines_with(b.log(), "error:").empty()) << b.log();
  EXPECT_TRUE(lines_with(b.log(), "fatal:").empty()) << b.log();

  const std::vector<std::string> said = lines_with(a.log(), "SYNC_SERVE_FAIL:a-scribe:");
  ASSERT_EQ(said.size(), 1U) << a.log();
  EXPECT_NE(said[0].find(blob), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("git -C " + seed_a.string() + " fsck"), std::string::npos) << said[0];
  EXPECT_TRUE(lines_with(a.log(), "error:").empty()) << a.log();
}

}  // namespace
}  // namespace kyt
