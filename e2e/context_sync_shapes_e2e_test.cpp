// Context sync between daemons when one agent's tree is broken or of an
// unusual shape: a branch that cannot come over holds back no other agent's,
// damaged refs are repaired where they are, and long names, a file turned
// folder and a symbolic link leave every side's text on every machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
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
using namespace std::chrono_literals;

class ContextShapesAcrossNodes : public ContextSyncAcrossNodes {
 protected:
  using ContextSyncAcrossNodes::ContextSyncAcrossNodes;

  static fs::path agent_tree(testing::DaemonHome& home, const std::string& id) {
    return home.env.kyt_home() / "tracked" / "agents" / id;
  }
  // Sets `id`'s role on `home` with the command a person uses; its stderr.
  std::string role(testing::DaemonHome& home, const std::string& id, const std::string& text) {
    const fs::path file = home.env.root() / "role.txt";
    std::ofstream(file, std::ios::trunc) << text;
    auto r = home.run({"endpoint", "role", "--id", id, "--overwrite", file.string()});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    return r.err;
  }
  std::string git_out(const fs::path& folder, const std::vector<std::string>& args) {
    auto r = git(folder, args);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    return r.out.substr(0, r.out.find('\n'));
  }
  bool no_panic() {
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].log().find("PEER_PUMP_PANIC") != std::string::npos) return false;
    return true;
  }
};

// zz only gets a new file each round while aa's branch is damaged on B
// (deleted, emptied, naming a missing object), then on A (emptied), then
// holds a tree no machine takes in. zz's file always arrives; B repairs its
// own damage as it does a deleted ref, saying SYNC_REF_MISSING though it
// holds no aa file of its own; A says what it cannot send; the refused
// branch is named on B's log.
TEST_F(ContextShapesAcrossNodes, ABrokenBranchHoldsBackNoOtherAgentsContext) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both({"aa", "zz"}));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  role(a, "aa", "aa's role");
  role(a, "zz", "zz's role");
  ASSERT_TRUE(pull_until(b, [&] {
    return testing::read_file(agent_tree(b, "aa") / "live-role.md") == "aa's role" &&
           testing::read_file(agent_tree(b, "zz") / "live-role.md") == "zz's role";
  })) << nodes.logs();
  int round = 0;
  const auto zz_arrives = [&] {
    const std::string file = "new-" + std::to_string(++round) + ".md";
    std::ofstream(agent_tree(a, "zz") / file) << "zz's file " << round << "\n";
    role(a, "zz", "zz's role");
    return pull_until(b, [&] { return fs::exists(agent_tree(b, "zz") / file); });
  };

  const std::string missing_here = "SYNC_REF_MISSING:" + a.id() + ":a-aa:";
  const fs::path aa_ref = seed(b) / "refs" / "heads" / "a-aa";
  const std::vector<std::pair<std::string, std::function<void()>>> damages{
      {"deleted", [&] { git_out(seed(b), {"update-ref", "-d", "refs/heads/a-aa"}); }},
      {"emptied", [&] { std::ofstream(aa_ref, std::ios::trunc); }},
      {"naming a missing object", [&] { std::ofstream(aa_ref, std::ios::trunc) << std::string(40, '7') << "\n"; }},
  };
  for (std::size_t i = 0; i < damages.size(); ++i) {
    SCOPED_TRACE(damages[i].first);
    const std::string text = "aa's role, take " + std::to_string(i);
    role(a, "aa", text);
    damages[i].second();
    ASSERT_TRUE(zz_arrives()) << nodes.logs();
    EXPECT_TRUE(pull_until(b, [&] {
      return testing::read_file(agent_tree(b, "aa") / "live-role.md") == text &&
             lines_with(b.log(), missing_here).size() == i + 1;
    })) << b.log();
    EXPECT_EQ(git_out(seed(b), {"rev-parse", "a-aa"}), git_out(seed(a), {"rev-parse", "a-aa"}));
  }

  // On the serving side: said there, and the rest still sent.
  const std::string aa_tip = git_out(seed(a), {"rev-parse", "a-aa"});
  std::ofstream(seed(a) / "refs" / "heads" / "a-aa", std::ios::trunc);
  ASSERT_TRUE(zz_arrives()) << nodes.logs();
  EXPECT_TRUE(eventually([&] { return !lines_with(a.log(), "SYNC_SERVE_FAIL:a-aa:").empty(); })) << a.log();
  std::ofstream(seed(a) / "refs" / "heads" / "a-aa", std::ios::trunc) << aa_tip << "\n";

  // A tree no machine takes in: the branch is named, the others go on.
  const std::string blob =
      git_out(seed(a), {"hash-object", "-w", "--", (agent_tree(a, "aa") / "live-role.md").string()});
  const auto mktree = [&](const std::string& text) {
    testing::ProcessOptions options;
    options.env = testing::clean_env();
    options.stdin_text = text;
    auto r = testing::run_process({"/usr/bin/git", "-C", seed(a).string(), "mktree"}, options);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    return r.out.substr(0, 40);
  };
  const std::string root = mktree("040000 tree " + mktree("100644 blob " + blob + "\tconfig\n") + "\t.GiT\n");
  const std::string crafted = git_out(
      seed(a), {"-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", root, "-p", aa_tip, "-m", "hand-made"});
  git_out(seed(a), {"update-ref", "refs/heads/a-aa", crafted});
  ASSERT_TRUE(zz_arrives()) << nodes.logs();
  const std::string refused = "PUMP_PEER_FAIL:" + a.id() + ":a-aa: peer tree holds an entry that cannot be taken in";
  EXPECT_TRUE(eventually([&] { return !lines_with(b.log(), refused).empty(); })) << b.log();
  EXPECT_TRUE(no_panic()) << nodes.logs();
}

// On both ends: a 240-byte name and a path of five 53-byte folders edited
// under one header, f.md turned into a folder on A while B edits it, and a
// symbolic link on A, which A's commit leaves out and names. After the
// exchange every text is on both machines, the link on neither's branch,
// and A's later plain edit arrives; no pump panics.
TEST_F(ContextShapesAcrossNodes, LongNamesAFileTurnedFolderAndALinkLeaveEveryTextOnBothMachines) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const std::string role_text = "Keeps the notes.";
  std::string deep;
  for (char c : std::string("abcde")) deep += std::string(53, c) + "/";
  const std::vector<std::string> long_paths{std::string(240, 'L') + ".md", deep + "f.md"};
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  for (const std::string& p : long_paths) write_file(a, p, header("n1:1") + "base\n");
  write_file(a, "f.md", header("n1:1") + "a file\n");
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  ASSERT_NO_FATAL_FAILURE(settle());

  std::vector<std::string> wanted;
  for (const std::string& p : long_paths) {
    for (testing::DaemonHome* home : {&a, &b}) {
      wanted.push_back(header("n1:2") + p.substr(0, 3) + " from " + home->computer + "\n");
      write_file(*home, p, wanted.back());
    }
  }
  fs::remove(tree(a) / "f.md");
  wanted.push_back("f.md is a folder now\n");
  write_file(a, "f.md/inside.md", wanted.back());
  wanted.push_back(header("n1:1,n2:1") + "f.md edited on B\n");
  write_file(b, "f.md", wanted.back());
  ASSERT_EQ(::symlink("/etc/hostname", (tree(a) / "link.md").c_str()), 0);
  const std::string left_out =
      "CONTEXT_LEFT_OUT:scribe:link.md: not a plain file (a link, FIFO or repository); it stays on this machine and "
      "is not committed\n";
  EXPECT_EQ(role(a, "scribe", role_text), left_out + "ROLE_SET:scribe (16 bytes)\n");
  ASSERT_NO_FATAL_FAILURE(set_role(b, role_text));
  ASSERT_NO_FATAL_FAILURE(settle());

  wanted.push_back("a later plain edit\n");
  write_file(a, "later.md", wanted.back());
  EXPECT_EQ(role(a, "scribe", role_text), left_out + "ROLE_SET:scribe (16 bytes)\n");
  ASSERT_NO_FATAL_FAILURE(settle());

  for (testing::DaemonHome* home : {&a, &b}) {
    SCOPED_TRACE(home->computer);
    const std::multiset<std::string> held = texts(*home);
    for (const std::string& text : wanted) EXPECT_EQ(held.count(text), 1U) << text << histories() << nodes.logs();
    EXPECT_EQ(git(tree(*home), {"ls-tree", "-r", "HEAD", "--", "link.md"}).out, "");
  }
  EXPECT_TRUE(fs::is_symlink(tree(a) / "link.md"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree(b) / "link.md")));
  EXPECT_EQ(worktree_status(b), "");
  EXPECT_TRUE(lines_with(a.log(), "PUMP_PEER_FAIL").empty()) << a.log();
  EXPECT_TRUE(lines_with(b.log(), "PUMP_PEER_FAIL").empty()) << b.log();
  EXPECT_TRUE(no_panic()) << nodes.logs();
}

// 300 files of 250-byte names edited under one header on both machines:
// the commit that records their copies names more than one argument may
// hold. Both machines settle with every text (each file and one copy of
// the other side's), and no pull fails.
TEST_F(ContextShapesAcrossNodes, ManyConflictsOnLongNamesInOnePullSettleWithEveryText) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const std::string role_text = "Keeps the notes.";
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    paths.push_back(n + std::string(247 - n.size(), 'n') + ".md");
  }
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  for (const std::string& p : paths) write_file(a, p, header("n1:5") + "base\n");
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  ASSERT_NO_FATAL_FAILURE(settle());

  std::vector<std::string> wanted;
  for (testing::DaemonHome* home : {&a, &b}) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      wanted.push_back(header("n1:5") + std::to_string(i) + " from " + home->computer + "\n");
      write_file(*home, paths[i], wanted.back());
    }
    ASSERT_NO_FATAL_FAILURE(set_role(*home, role_text));
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  for (testing::DaemonHome* home : {&a, &b}) {
    SCOPED_TRACE(home->computer);
    const std::multiset<std::string> held = texts(*home);
    for (const std::string& text : wanted) ASSERT_EQ(held.count(text), 1U) << text << nodes.logs();
    EXPECT_TRUE(lines_with(home->log(), "PUMP_PEER_FAIL").empty()) << home->log();
  }
  EXPECT_TRUE(no_panic()) << nodes.logs();
}

// B's daemon runs without the capabilities that let root read any file.
// B writes x.md without committing it and makes x.md and y.md unreadable
// while A edits both: B's pull fails naming a file it cannot read, and both
// files stay. Once the modes are back and B commits its own edit, B merges
// the tip of A's it fetched before, with no new commit on A, and every text
// is on both machines.
TEST_F(ContextShapesAcrossNodes, FilesAMergeCannotReadStayAndTheirTextsSpreadOnceReadable) {
  const fs::path confined = nodes[1].env.root() / "kyt-without-read-override";
  std::ofstream(confined) << "#!/bin/sh\nexec /usr/bin/setpriv --bounding-set -dac_override,-dac_read_search -- '"
                          << testing::kyt_binary().string() << "' \"$@\"\n";
  fs::permissions(confined, fs::perms::owner_all);
  nodes.use_program(1, confined);
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const std::string role_text = "Keeps the notes.";
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  write_file(a, "x.md", "base x\n");
  write_file(a, "y.md", "base y\n");
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  ASSERT_NO_FATAL_FAILURE(settle());

  write_file(b, "x.md", "b uncommitted x\n");
  for (const char* f : {"x.md", "y.md"}) fs::permissions(tree(b) / f, fs::perms::none);
  write_file(a, "x.md", "a edits x\n");
  write_file(a, "y.md", "a edits y\n");
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  ASSERT_TRUE(pull_until(b, [&] { return b.log().find(": cannot read " + tree(b).string() + "/") != std::string::npos; }))
      << nodes.logs();
  for (const char* f : {"x.md", "y.md"}) fs::permissions(tree(b) / f, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::read_file(tree(b) / "x.md"), "b uncommitted x\n");
  EXPECT_EQ(testing::read_file(tree(b) / "y.md"), "base y\n");

  ASSERT_NO_FATAL_FAILURE(set_role(b, role_text));
  ASSERT_NO_FATAL_FAILURE(settle());
  for (testing::DaemonHome* home : {&a, &b}) {
    SCOPED_TRACE(home->computer);
    const std::multiset<std::string> held = texts(*home);
    for (const std::string text : {"b uncommitted x\n", "a edits x\n", "a edits y\n"})
      EXPECT_EQ(held.count(text), 1U) << text << histories() << nodes.logs();
  }
}

class ContextAcrossThree : public ContextShapesAcrossNodes {
 protected:
  ContextAcrossThree() : ContextShapesAcrossNodes({"alpha", "beta", "gamma"}) {}
  // Nudges the three nodes to pull in turn: the next one only once the one
  // before took its nudge. Nudging all three at every look keeps each of
  // them merging the others' merges on a busy machine, where pulls that
  // come one after another settle.
  void nudge_in_turn() {
    if (fs::exists(nodes[turn_].identity() / "sync-pull-now")) return;
    turn_ = (turn_ + 1) % nodes.size();
    std::ofstream(nodes[turn_].identity() / "sync-pull-now") << "";
  }
  std::size_t turn_ = 0;
};

// A and B edit f.md under one header and settle on one text and a copy of
// the other. B then removes f.md while C, before it hears of the removal, writes
// f.md with a newer header. Once all three agree, f.md is C's text and the
// copy is on every machine: a newer header does not show the copy was seen.
TEST_F(ContextAcrossThree, ACopyOutlivesARemovalRacedByANewerEditElsewhere) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1], &c = nodes[2];
  const std::string role_text = "Keeps the notes.";
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  write_file(a, "f.md", header("n1:5") + "base\n");
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  const std::string base_tip = scribe_tip(a);
  for (testing::DaemonHome* home : {&b, &c})
    ASSERT_TRUE(pull_until(*home, [&] { return descends_from(*home, base_tip); })) << nodes.logs();

  const std::string edit_a = header("n1:5") + "edit A\n", edit_b = header("n1:5") + "edit B\n";
  write_file(a, "f.md", edit_a);
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  write_file(b, "f.md", edit_b);
  ASSERT_NO_FATAL_FAILURE(set_role(b, role_text));
  // With three ends, two may merge the same pair of tips at once and stay
  // on merge commits of their own over one tree: ends agree by their trees.
  const auto tree_of = [&](testing::DaemonHome& home) { return git(tree(home), {"rev-parse", "HEAD^{tree}"}).out; };
  ASSERT_TRUE(eventually(
      [&] {
        for (testing::DaemonHome* home : {&a, &b}) std::ofstream(home->identity() / "sync-pull-now") << "";
        return tree_of(a) == tree_of(b) && copies(b).size() == 1;
      },
      60s))
      << histories() << nodes.logs();
  const std::string lost = copies(b).begin()->second;

  fs::remove(tree(b) / "f.md");
  ASSERT_NO_FATAL_FAILURE(set_role(b, role_text));
  const std::string edit_c = header("n1:6") + "edit C\n";
  write_file(c, "f.md", edit_c);
  ASSERT_NO_FATAL_FAILURE(set_role(c, role_text));

  ASSERT_TRUE(eventually(
      [&] {
        nudge_in_turn();
        return testing::read_file(tree(a) / "f.md") == edit_c && tree_of(a) == tree_of(b) && tree_of(b) == tree_of(c);
      },
      90s))
      << histories() << nodes.logs();
  for (testing::DaemonHome* home : {&a, &b, &c}) {
    SCOPED_TRACE(home->computer);
    EXPECT_EQ(testing::read_file(tree(*home) / "f.md"), edit_c);
    const std::multiset<std::string> held = texts(*home);
    EXPECT_EQ(held.count(lost), 1U) << histories();
  }
}

// A and B edit f.md under one header and settle on one text and a copy of
// the other, which C takes in. C adds a note to the copy while A and B
// both remove f.md. Once all three agree, the note is on every machine.
TEST_F(ContextAcrossThree, ACopyNotedOnAThirdMachineOutlivesItsFilesRemovalOnTheOthers) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1], &c = nodes[2];
  const std::string role_text = "Keeps the notes.";
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  write_file(a, "f.md", header("n1:5") + "base\n");
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  const std::string base_tip = scribe_tip(a);
  for (testing::DaemonHome* home : {&b, &c})
    ASSERT_TRUE(pull_until(*home, [&] { return descends_from(*home, base_tip); })) << nodes.logs();

  write_file(a, "f.md", header("n1:5") + "edit A\n");
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  write_file(b, "f.md", header("n1:5") + "edit B\n");
  ASSERT_NO_FATAL_FAILURE(set_role(b, role_text));
  const auto tree_of = [&](testing::DaemonHome& home) { return git(tree(home), {"rev-parse", "HEAD^{tree}"}).out; };
  ASSERT_TRUE(eventually(
      [&] {
        nudge_in_turn();
        return tree_of(a) == tree_of(b) && tree_of(b) == tree_of(c) && copies(c).size() == 1 && checked_out(c);
      },
      60s))
      << histories() << nodes.logs();
  const auto [name, lost] = *copies(c).begin();
  const std::string noted = lost + "a note from C\n";
  write_file(c, ".conflicts/" + name, noted);
  ASSERT_NO_FATAL_FAILURE(set_role(c, role_text));
  for (testing::DaemonHome* home : {&a, &b}) {
    fs::remove(tree(*home) / "f.md");
    ASSERT_NO_FATAL_FAILURE(set_role(*home, role_text));
  }

  // All three agree: one tree, checked out on each, which no pull changed
  // while their texts were read (a look that reads each end at another
  // moment may pair one end's tree from before its next merge with the
  // others'). The ends are nudged only until then.
  std::vector<std::multiset<std::string>> held;
  const auto agreed = [&] {
    const std::string one = tree_of(a);
    const auto same = [&] {
      return !fs::exists(tree(c) / "f.md") && tree_of(a) == one && tree_of(b) == one && tree_of(c) == one &&
             checked_out(a) && checked_out(b) && checked_out(c);
    };
    if (!same()) return false;
    held = {texts(a), texts(b), texts(c)};
    return same();
  };
  ASSERT_TRUE(eventually(
      [&] {
        if (agreed()) return true;
        nudge_in_turn();
        return false;
      },
      90s))
      << histories() << nodes.logs();
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(nodes[i].computer);
    EXPECT_EQ(held[i].count(noted), 1U) << histories();
  }
}

}  // namespace
}  // namespace kyt
