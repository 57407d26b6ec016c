// An agent's work tree on B moved away, checked out again by B's next pull
// of A's edits, and then put back by hand over the folder checked out in
// its place (as a restore from a backup would): B's next role commit keeps
// every text A wrote meanwhile, and every machine ends with A's texts and
// B's new role.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "e2e/context_nodes_test_support.h"
#include "test-support/git_step_hold.h"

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

// Copies `from` over `to` as rsync -a does: each file written beside and
// renamed into place with the backup's time, and with `remove_extra`, what
// the backup lacks removed (--delete).
void rsync_over(const fs::path& from, const fs::path& to, bool remove_extra) {
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path at = to / e.path().lexically_relative(from);
    if (e.is_directory()) {
      fs::create_directories(at);
      continue;
    }
    const fs::path temp = at.parent_path() / ("." + at.filename().string() + ".rsync");
    fs::copy_file(e.path(), temp, fs::copy_options::overwrite_existing);
    fs::last_write_time(temp, fs::last_write_time(e.path()));
    fs::rename(temp, at);
  }
  if (!remove_extra) return;
  std::vector<fs::path> extra;
  for (const auto& e : fs::recursive_directory_iterator(to))
    if (!fs::exists(fs::symlink_status(from / e.path().lexically_relative(to)))) extra.push_back(e.path());
  for (const fs::path& p : extra) fs::remove_all(p);
}

// What B is doing when the restore lands.
enum class UnderWay {
  Nothing,
  FastForward,  // B's daemon fast-forwarding to A's new commit
  MergeCommit,  // B's daemon staging a merge of A's new commit with B's own edit
  RoleCommit,   // an agent's role write on B staging its commit
};

// B's tree restored from a backup taken before texts were written on all
// three machines (a new file on each, a removal on B, a newer header on
// C), in every way a person or a tool puts old files back: the folder kept
// and refilled, a copy laid over it, or the folder replaced; while B is
// idle, or while one of B's git steps is under way (held at its start
// until the restore is done). Pulls alone, with no machine committing
// after the restore, bring B back, B names it, and no text written after
// the backup leaves any machine's tree.
TEST_F(ContextPutBackOnThree, EveryShapeOfARestoreKeepsTheTextsWrittenAfterTheBackupOnEveryMachine) {
  testing::DaemonHome &a = nodes[0], &b = nodes[1], &c = nodes[2];
  testing::GitStepHold daemon_hold(b.env.root() / "daemon-git");
  testing::GitStepHold command_hold(b.env.root() / "command-git");
  b.daemon_env["PATH"] = daemon_hold.path();
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  const std::string role_text = "Keeps the notes.";
  const auto run = [](const std::vector<std::string>& argv) {
    auto r = testing::run_process(argv, {});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  };
  const auto empty = [&](const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
  };
  const fs::path backup = b.env.root() / "scribe-backup";
  const auto refill_with_cp = [&] {
    empty(tree(b));
    run({"/bin/cp", "-a", backup.string() + "/.", tree(b).string()});
  };
  struct Shape {
    std::string name;
    std::function<void()> restore;
    UnderWay under_way = UnderWay::Nothing;
  };
  const std::vector<Shape> shapes{
      {"folder emptied, refilled with cp -a", refill_with_cp},
      {"folder emptied, refilled from tar",
       [&] {
         const std::string archive = (b.env.root() / "scribe.tar").string();
         run({"/usr/bin/tar", "-C", backup.string(), "-cf", archive, "."});
         empty(tree(b));
         run({"/usr/bin/tar", "-C", tree(b).string(), "-xf", archive});
       }},
      {"cp -a over the live tree", [&] { run({"/bin/cp", "-a", backup.string() + "/.", tree(b).string()}); }},
      {"rsync -a over the live tree", [&] { rsync_over(backup, tree(b), false); }},
      {"rsync -a --delete over the live tree", [&] { rsync_over(backup, tree(b), true); }},
      {"folder replaced by cp -a", [&] { fs::remove_all(tree(b)); run({"/bin/cp", "-a", backup.string(), tree(b).string()}); }},
      {"rsync -a --delete over the live tree, a fast-forward under way", [&] { rsync_over(backup, tree(b), true); },
       UnderWay::FastForward},
      {"folder emptied, refilled with cp -a, a fast-forward under way", refill_with_cp, UnderWay::FastForward},
      {"rsync -a over the live tree, a merge commit under way", [&] { rsync_over(backup, tree(b), false); },
       UnderWay::MergeCommit},
      {"rsync -a --delete over the live tree, a role commit under way", [&] { rsync_over(backup, tree(b), true); },
       UnderWay::RoleCommit},
      {"folder emptied, refilled with cp -a, a role commit under way", refill_with_cp, UnderWay::RoleCommit},
  };
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  ASSERT_TRUE(eventually([&] { return all_hold(a); }, 60s)) << histories() << nodes.logs();
  int header_count = 1;
  for (std::size_t round = 0; round < shapes.size(); ++round) {
    const Shape& shape = shapes[round];
    SCOPED_TRACE(shape.name);
    const std::string n = std::to_string(round);
    write_file(a, "del-" + n + ".md", "removed on B after the backup\n");
    write_file(a, "h.md", testing::context_nodes::header("n1:" + std::to_string(header_count)) + "header\n");
    ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
    const std::string before_backup = scribe_tip(a);
    ASSERT_TRUE(eventually([&] { return all_hold(a); }, 60s)) << histories() << nodes.logs();
    fs::remove_all(backup);
    run({"/bin/cp", "-a", tree(b).string(), backup.string()});

    std::vector<std::pair<std::string, std::string>> after;
    for (testing::DaemonHome* home : {&a, &b, &c}) {
      after.emplace_back(home->computer + "-" + n + ".md", "written on " + home->computer + " after the backup\n");
      write_file(*home, after.back().first, after.back().second);
      if (home == &b) fs::remove(tree(b) / ("del-" + n + ".md"));
      if (home == &c) {
        after.emplace_back("h.md", testing::context_nodes::header("n1:" + std::to_string(++header_count)) + "newer\n");
        write_file(c, "h.md", after.back().second);
      }
      ASSERT_NO_FATAL_FAILURE(set_role(*home, role_text));
      ASSERT_TRUE(eventually([&] { return all_hold(*home); }, 60s)) << histories() << nodes.logs();
    }
    ++header_count;
    const std::size_t named = lines_with(b.log(), "SYNC_TREE_PUT_BACK:").size();
    std::string command_said;
    std::vector<std::string> kept_beside;
    switch (shape.under_way) {
      case UnderWay::Nothing:
        shape.restore();
        break;
      case UnderWay::FastForward:
      case UnderWay::MergeCommit: {
        if (shape.under_way == UnderWay::MergeCommit) {
          // An edit of B's own, not committed yet, keeps B's next merge from
          // being a fast-forward: it stages the whole tree. The restore
          // finds it beside the tip's text, so it stays beside it, as a
          // conflict copy.
          kept_beside.push_back("edited on beta, not committed yet\n");
          write_file(b, after[1].first, kept_beside.back());
        }
        daemon_hold.arm(shape.under_way == UnderWay::FastForward ? " merge --ff-only " : " add -A ");
        after.emplace_back("m-" + n + ".md", "merged into B while B was restored\n");
        write_file(a, after.back().first, after.back().second);
        // A newer header too, over the one the restore takes back.
        after[3].second = testing::context_nodes::header("n1:" + std::to_string(header_count++)) + "merged\n";
        write_file(a, "h.md", after[3].second);
        ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
        ASSERT_NE(daemon_hold.held(), "") << nodes.logs();
        shape.restore();
        daemon_hold.release();
        break;
      }
      case UnderWay::RoleCommit: {
        command_hold.arm(" add ");
        const fs::path file = b.env.root() / "role.txt";
        // The role asked for is set, whatever the backup held.
        after.emplace_back("live-role.md", "Set on beta while its tree was restored.");
        std::ofstream(file) << after.back().second;
        auto role = std::async(std::launch::async, [&] {
          return b.env.run({"endpoint", "role", "--id", "scribe", "--overwrite", file.string()},
                           {{"COMPUTERNAME", b.computer}, {"PATH", command_hold.path()}});
        });
        const std::string held = command_hold.held();
        if (held.empty()) command_hold.release();
        ASSERT_NE(held, "") << role.get().describe();
        shape.restore();
        command_hold.release();
        const testing::ProcessResult r = role.get();
        ASSERT_TRUE(r.exited_with(0)) << r.describe();
        command_said = r.err;
        break;
      }
    }
    const auto whole = [&](testing::DaemonHome& home) {
      for (const auto& [path, text] : after)
        if (testing::read_file(tree(home) / path) != text) return false;
      const std::multiset<std::string> held = texts(home);
      for (const std::string& text : kept_beside)
        if (!held.contains(text)) return false;
      return !fs::exists(tree(home) / ("del-" + n + ".md"));
    };
    ASSERT_TRUE(eventually(
        [&] { return whole(a) && whole(b) && whole(c) && all_hold(a) && all_hold(b); }, 60s))
        << histories() << nodes.logs();
    EXPECT_TRUE(lines_with(b.log(), "SYNC_TREE_PUT_BACK:").size() > named ||
                command_said.find("CONTEXT_TREE:scribe: the work tree folder ") != std::string::npos)
        << command_said << b.log();
    for (testing::DaemonHome* home : {&a, &b, &c}) {
      EXPECT_EQ(worktree_status(*home), "") << home->computer;
      EXPECT_TRUE(descends_from(*home, before_backup));
    }
  }
}

// B's tree restored with a plain `cp -r`, which gives every file a new
// time, after texts were written on all three machines (a new file on
// each, a removal on B, a newer header on C): the folder emptied and
// refilled with B's daemon up, the same with it down, and a copy laid over
// the live tree. B then sets a role. No text written after the backup
// leaves any machine's tree, the removed file stays removed, and the role
// B asked for is the role every machine shows.
TEST_F(ContextPutBackOnThree, ACopyThatGivesNewTimesKeepsTheTextsWrittenAfterTheBackupOnEveryMachine) {
  testing::DaemonHome &a = nodes[0], &b = nodes[1], &c = nodes[2];
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  const std::string role_text = "Keeps the notes.";
  const auto run = [](const std::vector<std::string>& argv) {
    auto r = testing::run_process(argv, {});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  };
  const fs::path backup = b.env.root() / "scribe-backup";
  const auto refill_with_cp_r = [&] {
    for (const auto& e : fs::directory_iterator(tree(b))) fs::remove_all(e.path());
    run({"/bin/cp", "-r", backup.string() + "/.", tree(b).string()});
  };
  struct Shape {
    std::string name;
    std::function<void()> restore;
    bool daemon_down = false;
  };
  const std::vector<Shape> shapes{
      {"folder emptied, refilled with cp -r, the daemon up", refill_with_cp_r},
      {"folder emptied, refilled with cp -r, the daemon down", refill_with_cp_r, true},
      {"cp -r over the live tree", [&] { run({"/bin/cp", "-r", backup.string() + "/.", tree(b).string()}); }},
  };
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  ASSERT_TRUE(eventually([&] { return all_hold(a); }, 60s)) << histories() << nodes.logs();
  for (std::size_t round = 0; round < shapes.size(); ++round) {
    const Shape& shape = shapes[round];
    SCOPED_TRACE(shape.name);
    const std::string n = std::to_string(round);
    write_file(a, "del-" + n + ".md", "removed on B after the backup\n");
    write_file(a, "h.md", testing::context_nodes::header("n1:" + std::to_string(2 * round + 1)) + "header\n");
    ASSERT_NO_FATAL_FAILURE(set_role(a, role_text + " " + n));
    ASSERT_TRUE(eventually([&] { return all_hold(a); }, 60s)) << histories() << nodes.logs();
    fs::remove_all(backup);
    run({"/bin/cp", "-a", tree(b).string(), backup.string()});

    std::vector<std::pair<std::string, std::string>> after;
    for (testing::DaemonHome* home : {&a, &b, &c}) {
      after.emplace_back(home->computer + "-" + n + ".md", "written on " + home->computer + " after the backup\n");
      write_file(*home, after.back().first, after.back().second);
      if (home == &b) fs::remove(tree(b) / ("del-" + n + ".md"));
      if (home == &c) {
        after.emplace_back("h.md", testing::context_nodes::header("n1:" + std::to_string(2 * round + 2)) + "newer\n");
        write_file(c, "h.md", after.back().second);
      }
      ASSERT_NO_FATAL_FAILURE(set_role(*home, role_text + " " + n + " on " + home->computer));
      ASSERT_TRUE(eventually([&] { return all_hold(*home); }, 60s)) << histories() << nodes.logs();
    }
    if (shape.daemon_down) {
      auto stopped = b.run({"daemon", "stop"});
      ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
    }
    shape.restore();
    const std::string asked = "Asked for on beta after restore " + n + ".";
    const fs::path file = b.env.root() / "role.txt";
    std::ofstream(file) << asked;
    const testing::ProcessResult r = b.run({"endpoint", "role", "--id", "scribe", "--overwrite", file.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_NE(r.err.find("ROLE_SET:scribe (" + std::to_string(asked.size()) + " bytes)\n"), std::string::npos) << r.err;
    if (shape.daemon_down) {
      EXPECT_NE(r.err.find("CONTEXT_TREE:scribe: the work tree folder "), std::string::npos) << r.err;
      ASSERT_NO_FATAL_FAILURE(nodes.start(1));
    }
    const auto whole = [&](testing::DaemonHome& home) {
      for (const auto& [path, text] : after)
        if (testing::read_file(tree(home) / path) != text) return false;
      return !fs::exists(tree(home) / ("del-" + n + ".md")) && testing::read_file(role_file(home)) == asked;
    };
    ASSERT_TRUE(eventually(
        [&] { return whole(a) && whole(b) && whole(c) && all_hold(a) && all_hold(b); }, 60s))
        << histories() << nodes.logs();
    for (testing::DaemonHome* home : {&a, &b, &c}) {
      EXPECT_EQ(role_of(*home), asked) << home->computer;
      EXPECT_EQ(worktree_status(*home), "") << home->computer;
    }
  }
}

// B's whole data home put back from a day-one tar over its running
// daemon, twice, after texts and roles were written on all three machines:
// the store's refs go back with it. The role B asks for next is the role
// every machine shows, and every text written after the backup stays.
TEST_F(ContextPutBackOnThree, AWholeDataHomePutBackOverItsRunningDaemonTwiceKeepsEveryLaterText) {
  testing::DaemonHome &a = nodes[0], &b = nodes[1], &c = nodes[2];
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  ASSERT_NO_FATAL_FAILURE(set_role(b, "day one"));
  ASSERT_TRUE(eventually([&] { return all_hold(b); }, 60s)) << histories() << nodes.logs();
  const std::string archive = (b.env.root() / "home-day-one.tar").string();
  const auto tar = [&](const std::string& flag) {
    auto r = testing::run_process({"/usr/bin/tar", "-C", b.env.kyt_home().string(), flag, archive, "."}, {});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  };
  ASSERT_NO_FATAL_FAILURE(tar("-cf"));
  std::vector<std::pair<std::string, std::string>> after;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("restore " + std::to_string(round + 1));
    const std::string n = std::to_string(round);
    for (testing::DaemonHome* home : {&b, &a, &c}) {
      after.emplace_back(home->computer + "-" + n + ".md", "written on " + home->computer + " after the backup\n");
      write_file(*home, after.back().first, after.back().second);
      ASSERT_NO_FATAL_FAILURE(set_role(*home, "role " + n + " on " + home->computer));
      ASSERT_TRUE(eventually([&] { return all_hold(*home); }, 60s)) << histories() << nodes.logs();
    }
    ASSERT_NO_FATAL_FAILURE(tar("-xf"));
    const std::string asked = "Asked for on beta after restore " + n + ".";
    const fs::path file = b.env.root() / "role.txt";
    std::ofstream(file) << asked;
    const testing::ProcessResult r = b.run({"endpoint", "role", "--id", "scribe", "--overwrite", file.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(role_of(b), asked);
    const auto whole = [&](testing::DaemonHome& home) {
      for (const auto& [path, text] : after)
        if (testing::read_file(tree(home) / path) != text) return false;
      return testing::read_file(role_file(home)) == asked;
    };
    ASSERT_TRUE(eventually([&] { return whole(a) && whole(b) && whole(c) && all_hold(b); }, 60s))
        << r.err << histories() << nodes.logs();
    for (testing::DaemonHome* home : {&a, &b, &c}) {
      EXPECT_EQ(role_of(*home), asked) << home->computer;
      // Only the backup's own text is kept beside, never a later one.
      for (const std::string& copy : conflict_copies(*home)) EXPECT_EQ(copy, "day one") << home->computer;
      EXPECT_EQ(worktree_status(*home), "") << home->computer;
    }
  }
}

// `rm -rf` of B's tree and `cp -a` of a backup in its place while B checks
// out 2,000 files A added: the check-out, still writing, makes the folder
// again under the `rm`, so the folder ends with no ".git", part of A's
// files and the backup nested in it, while B's branch already points at
// A's tip. The test lands that end as the check-out's git ends, before B's
// daemon goes on. With no machine committing after it, B's pulls name the
// folder and check the branch out in it again, and no text written after
// the backup leaves any machine's tree.
TEST_F(ContextPutBackOnThree, ARestoreRacingACheckOutOfManyFilesLeavesAFolderThatIsNamedAndHealed) {
  testing::DaemonHome &a = nodes[0], &b = nodes[1], &c = nodes[2];
  testing::GitStepHold daemon_hold(b.env.root() / "daemon-git");
  b.daemon_env["PATH"] = daemon_hold.path();
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  const std::string role_text = "Keeps the notes.";
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  ASSERT_TRUE(eventually([&] { return all_hold(a); }, 60s)) << histories() << nodes.logs();
  const fs::path backup = b.env.root() / "scribe-backup";
  auto copied = testing::run_process({"/bin/cp", "-a", tree(b).string(), backup.string()}, {});
  ASSERT_TRUE(copied.exited_with(0)) << copied.describe();

  std::vector<std::pair<std::string, std::string>> after;
  for (testing::DaemonHome* home : {&a, &b, &c}) {
    after.emplace_back(home->computer + ".md", "written on " + home->computer + " after the backup\n");
    write_file(*home, after.back().first, after.back().second);
    ASSERT_NO_FATAL_FAILURE(set_role(*home, role_text));
    ASSERT_TRUE(eventually([&] { return all_hold(*home); }, 60s)) << histories() << nodes.logs();
  }
  constexpr int kMany = 2000;
  const auto many = [](int i) { return std::pair{"many/f-" + std::to_string(i) + ".md", "file " + std::to_string(i) + " from A\n"}; };
  for (int i = 0; i < kMany; ++i) {
    const auto [path, text] = many(i);
    write_file(a, path, text);
  }
  daemon_hold.arm(" merge --ff-only ", testing::GitStepHold::At::End);
  ASSERT_NO_FATAL_FAILURE(set_role(a, role_text));
  const std::string tip = scribe_tip(a);
  ASSERT_NE(daemon_hold.held(), "") << nodes.logs();
  ASSERT_EQ(scribe_tip(b), tip);
  // What the rm and the check-out racing it leave, then the copy, which
  // finds the folder there and goes inside it.
  fs::remove_all(tree(b));
  for (int i = kMany * 5 / 8; i < kMany; ++i) {
    const auto [path, text] = many(i);
    write_file(b, path, text);
  }
  copied = testing::run_process({"/bin/cp", "-a", backup.string(), tree(b).string()}, {});
  ASSERT_TRUE(copied.exited_with(0)) << copied.describe();
  ASSERT_FALSE(fs::exists(tree(b) / ".git"));
  ASSERT_TRUE(fs::exists(tree(b) / "scribe-backup" / ".git"));
  daemon_hold.release();

  const auto whole = [&](testing::DaemonHome& home) {
    for (const auto& [path, text] : after)
      if (testing::read_file(tree(home) / path) != text) return false;
    for (int i = 0; i < kMany; ++i) {
      const auto [path, text] = many(i);
      if (testing::read_file(tree(home) / path) != text) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually([&] { return all_hold(a) && all_hold(b) && whole(a) && whole(b) && whole(c); }, 60s))
      << histories() << nodes.logs();
  bool named = false;
  for (const std::string& line : lines_with(b.log(), "SYNC_TREE_PUT_BACK:"))
    named = named || line.find("had no .git (a restore or move cut short)") != std::string::npos;
  EXPECT_TRUE(named) << b.log();
  // Healed by B alone: no machine made a commit for it.
  for (testing::DaemonHome* home : {&a, &b, &c}) EXPECT_EQ(scribe_tip(*home), tip) << home->computer;
  EXPECT_EQ(worktree_status(b), "?? scribe-backup/\n");
}

}  // namespace
}  // namespace kyt
