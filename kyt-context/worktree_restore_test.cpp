// A work tree refilled from a backup in its own folder: told from a
// person's edits by git's own records, and brought to the tip before a
// commit or a merge takes its older files in.
#include "kyt-context/worktree_restore.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <future>
#include <tuple>

#include "kyt-context/commit_machine.h"
#include "kyt-context/context_fork.h"
#include "kyt-context/context_test_support.h"
#include "kyt-context/seed_repo.h"
#include "kyt-context/sync_merge.h"
#include "kyt-context/worktree_put_back.h"
#include "test-support/git_step_hold.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt::context {
namespace {

using namespace std::chrono_literals;
using testing::ok;

TEST(ListedChanges, ParseTagsPathsAndTheIndexTimes) {
  const std::string listing = std::string("? new file.md") + '\0' + "C a.md" + '\0' +
                              "  ctime: 1:2\n  mtime: 1798248581:554943436\n  dev: 1\tino: 2\n  uid: 0\tgid: 0\n"
                              "  size: 2\tflags: 0\n" +
                              "R b\nc.md" + '\0' + "  ctime: 1:2\n  mtime: 3:4\n  dev: 1\tino: 2\n  uid: 0\tgid: 0\n"
                              "  size: 2\tflags: 0\n";
  EXPECT_EQ(parse_listed_changes(listing),
            (std::vector<ListedChange>{{'?', "new file.md", 0},
                                       {'C', "a.md", 1798248581554943436u},
                                       {'R', "b\nc.md", 3000000004u}}));
}

class RestoredTree : public testing::ContextTest {
 protected:
  ContextStore store = open_store();
  fs::path tree = agent_worktree(root(), "scribe");
  fs::path backup = dir_.path() / "backup";

  void run(const std::vector<std::string>& argv) {
    auto r = kyt::testing::run_process(argv, {});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  void empty_tree() {
    for (const auto& e : fs::directory_iterator(tree)) fs::remove_all(e.path());
  }
  // rsync -a of the backup over the tree: each file written beside and
  // renamed into place with the backup's times, and with `delete`, what
  // the backup lacks removed.
  void rsync_over(bool remove_extra) {
    for (const auto& e : fs::recursive_directory_iterator(backup)) {
      const fs::path to = tree / e.path().lexically_relative(backup);
      if (e.is_directory()) {
        fs::create_directories(to);
        continue;
      }
      const fs::path temp = to.parent_path() / ("." + to.filename().string() + ".tmp");
      fs::copy_file(e.path(), temp, fs::copy_options::overwrite_existing);
      fs::last_write_time(temp, fs::last_write_time(e.path()));
      fs::rename(temp, to);
    }
    if (!remove_extra) return;
    std::vector<fs::path> extra;
    for (const auto& e : fs::recursive_directory_iterator(tree))
      if (!fs::exists(fs::symlink_status(backup / e.path().lexically_relative(tree)))) extra.push_back(e.path());
    for (const fs::path& p : extra) fs::remove_all(p);
  }
  // Runs `f` as another machine sharing this store would: its commits
  // signed with that machine's tag.
  template <typename F>
  void as_other_machine(F&& f) {
    const fs::path tag_file = store.seed / "kyt-machine";
    ok(machine_tag(store));
    const std::string own = read(tag_file);
    write(tag_file, std::string(32, 'e') + "\n");
    f();
    write(tag_file, own);
  }
  // The backup holds the tree at "base"; the branch then moves on, on this
  // machine or, with `elsewhere`, by another machine's commit.
  void back_up_and_move_on(bool elsewhere = false) {
    ok(ensure_live_role(store, "scribe"));
    write(tree / "live-role.md", "old role");
    write(tree / "notes/old.md", "old notes");
    write(tree / "gone.md", "removed later");
    write(tree / "h.md", doc({{"n1", 5}}, "header five"));
    if (elsewhere) {
      as_other_machine([&] { ASSERT_TRUE(ok(commit_agent_context(store, "scribe", "base"))); });
    } else {
      ASSERT_TRUE(ok(commit_agent_context(store, "scribe", "base")));
    }
    // The backup was taken a while before the texts that follow.
    for (const auto& e : fs::recursive_directory_iterator(tree))
      if (e.is_regular_file() && e.path().filename() != ".git")
        fs::last_write_time(e.path(), fs::last_write_time(e.path()) - 60s);
    git({"update-index", "-q", "--refresh"}, tree);
    run({"/bin/cp", "-a", tree.string(), backup.string()});
    const auto move_on = [&] {
      write(tree / "live-role.md", "new role");
      write(tree / "notes/new.md", "added later");
      fs::remove(tree / "gone.md");
      write(tree / "h.md", doc({{"n1", 6}}, "header six"));
      ASSERT_TRUE(ok(commit_agent_context(store, "scribe", "moved on")));
    };
    if (elsewhere) {
      as_other_machine(move_on);
    } else {
      move_on();
    }
  }
  // A person's edit: written now, after git last looked at the file (a
  // second on, past the file system's coarse clock).
  void person_writes(const fs::path& file, const std::string& text) {
    write(file, text);
    fs::last_write_time(file, fs::file_time_type::clock::now() + 1s);
  }
  // The texts kept in conflict copies, by the file they were taken from.
  std::map<std::string, std::string> conflict_copies() {
    std::map<std::string, std::string> out;
    if (!fs::exists(tree / ".conflicts")) return out;
    for (const auto& e : fs::directory_iterator(tree / ".conflicts")) out[e.path().filename().string()] = read(e.path());
    return out;
  }
  std::string show(const std::string& path) {
    auto out = git_show_file(store, "a-scribe", path);
    return out && *out ? **out : std::string("<absent>");
  }
  // The header file as the tip holds it.
  std::string tip_header = doc({{"n1", 6}}, "header six");
  void expect_tip_texts() {
    EXPECT_EQ(show("live-role.md"), "new role");
    EXPECT_EQ(show("notes/new.md"), "added later");
    EXPECT_EQ(show("notes/old.md"), "old notes");
    EXPECT_EQ(show("gone.md"), "<absent>");
    EXPECT_EQ(show("h.md"), tip_header);
    EXPECT_EQ(read(tree / "notes/new.md"), "added later");
    EXPECT_EQ(read(tree / "h.md"), tip_header);
    EXPECT_FALSE(fs::exists(tree / "gone.md"));
  }
};

// Every shape of a restore into the folder, then a commit or a merge: the
// texts written after the backup stay, the removal stays, the newer header
// stays, and the folder's own new text is kept.
TEST_F(RestoredTree, EveryShapeOfARestoreInPlaceIsBroughtToTheTip) {
  const std::vector<std::pair<std::string, std::function<void()>>> shapes{
      {"emptied, refilled with cp -a", [&] { empty_tree(); run({"/bin/cp", "-a", backup.string() + "/.", tree.string()}); }},
      {"cp -a over the live tree", [&] { run({"/bin/cp", "-a", backup.string() + "/.", tree.string()}); }},
      {"emptied, refilled from tar",
       [&] {
         const std::string archive = (dir_.path() / "backup.tar").string();
         run({"/usr/bin/tar", "-C", backup.string(), "-cf", archive, "."});
         empty_tree();
         run({"/usr/bin/tar", "-C", tree.string(), "-xf", archive});
       }},
      {"rsync -a over the live tree", [&] { rsync_over(false); }},
      {"rsync -a --delete over the live tree", [&] { rsync_over(true); }},
  };
  for (const bool merge : {false, true}) {
    for (const auto& [shape, restore] : shapes) {
      SCOPED_TRACE(shape + (merge ? ", then a merge" : ", then a commit"));
      fs::remove_all(root());
      fs::remove_all(backup);
      store = open_store();
      ASSERT_NO_FATAL_FAILURE(back_up_and_move_on());
      const std::string tip = git({"-C", store.seed.string(), "rev-parse", "a-scribe"});
      restore();
      write(tree / "mine.md", "written after the restore");
      if (merge) {
        const SyncMergeReport report = ok(sync_merge(store, "a-scribe", tip));
        ASSERT_TRUE(report.put_back);
        EXPECT_EQ(report.put_back->kind, PutBackKind::Restored);
        EXPECT_NE(put_back_text(tree, *report.put_back).find("holds files restored from an earlier state"),
                  std::string::npos);
      }
      ok(commit_agent_context(store, "scribe", "next"));
      expect_tip_texts();
      EXPECT_EQ(show("mine.md"), "written after the restore");
      EXPECT_EQ(git({"status", "--porcelain"}, tree), "");
    }
  }
}

// A copy that gives every file a new time (cp -r), after another machine
// moved the branch on: the earlier texts it brings back over that
// machine's texts are conflicts, kept beside the tip's, and what it took
// out (a file the other machine added) comes back; the file it brings back
// that the branch removed goes again. Over this machine's own texts the
// same copy is a person's revert, taken as written.
TEST_F(RestoredTree, ACopyWithNewTimesOverAnotherMachinesTextsKeepsThemAndTheEarlierOnesBeside) {
  const std::vector<std::pair<std::string, std::function<void()>>> shapes{
      {"emptied, refilled with cp -r", [&] { empty_tree(); run({"/bin/cp", "-r", backup.string() + "/.", tree.string()}); }},
      {"cp -r over the live tree", [&] { run({"/bin/cp", "-r", backup.string() + "/.", tree.string()}); }},
  };
  for (const bool merge : {false, true}) {
    for (const auto& [shape, restore] : shapes) {
      SCOPED_TRACE(shape + (merge ? ", then a merge" : ", then a commit"));
      fs::remove_all(root());
      fs::remove_all(backup);
      store = open_store();
      tip_header = doc({{"n1", 6}}, "header six");
      ASSERT_NO_FATAL_FAILURE(back_up_and_move_on(true));
      const std::string tip = git({"-C", store.seed.string(), "rev-parse", "a-scribe"});
      restore();
      write(tree / "mine.md", "written after the restore");
      EXPECT_TRUE(ok(restored_in_place(store, "a-scribe", tree)));
      std::vector<std::string> notes;
      if (merge) {
        const SyncMergeReport report = ok(sync_merge(store, "a-scribe", tip));
        ASSERT_TRUE(report.put_back);
        notes.push_back(put_back_text(tree, *report.put_back));
      }
      ok(commit_agent_context(store, "scribe", "next", nullptr, &notes));
      ASSERT_EQ(notes.size(), 1u) << ::testing::PrintToString(notes);
      EXPECT_NE(notes[0].find("2 local text(s) kept in conflict copies"), std::string::npos) << notes[0];
      expect_tip_texts();
      EXPECT_EQ(read(tree / "live-role.md"), "new role");
      EXPECT_EQ(show("mine.md"), "written after the restore");
      EXPECT_EQ(conflict_copies(), (std::map<std::string, std::string>{
                                       {conflict_copy_name("h.md", doc({{"n1", 5}}, "header five")),
                                        doc({{"n1", 5}}, "header five")},
                                       {conflict_copy_name("live-role.md", "old role"), "old role"}}));
      EXPECT_EQ(git({"status", "--porcelain"}, tree), "");
    }
  }
}

// A person's revert of a text another machine wrote last is a conflict: the
// tip's text stays, theirs beside it; a revert of this machine's own text,
// and the removal of another machine's file with nothing else touched, are
// taken as written.
TEST_F(RestoredTree, ARevertOverAnotherMachinesTextIsAConflictAndOneOfItsOwnIsTaken) {
  ASSERT_NO_FATAL_FAILURE(back_up_and_move_on(true));
  person_writes(tree / "live-role.md", "old role");
  EXPECT_TRUE(ok(restored_in_place(store, "a-scribe", tree)));
  ok(commit_agent_context(store, "scribe", "reverted"));
  EXPECT_EQ(show("live-role.md"), "new role");
  EXPECT_EQ(conflict_copies(), (std::map<std::string, std::string>{
                                   {conflict_copy_name("live-role.md", "old role"), "old role"}}));
  // Now this machine's own: set, and set back.
  person_writes(tree / "live-role.md", "mine");
  ok(commit_agent_context(store, "scribe", "mine"));
  person_writes(tree / "live-role.md", "new role");
  EXPECT_FALSE(ok(restored_in_place(store, "a-scribe", tree)));
  ok(commit_agent_context(store, "scribe", "mine again"));
  EXPECT_EQ(show("live-role.md"), "new role");
  fs::remove(tree / "notes/new.md");
  EXPECT_FALSE(ok(restored_in_place(store, "a-scribe", tree)));
  ok(commit_agent_context(store, "scribe", "removed"));
  EXPECT_EQ(show("notes/new.md"), "<absent>");
}

// A restore that lands while a commit or a merge is under way, once the
// step looked at the tree and before git takes the files in (git held at
// that step's start until the restore is done): the step brings the tree
// to the tip and goes on, and no text the branch moved on from is staged.
TEST_F(RestoredTree, ARestoreLandingWhileACommitOrAMergeIsUnderWayIsBroughtToTheTip) {
  enum class Step { Commit, FastForward, MergeCommit, AddedOnly };
  const std::vector<std::tuple<std::string, Step, std::string>> rows{
      {"cp -a over the tree while a commit stages", Step::Commit, " add "},
      {"rsync -a --delete while a fast-forward runs", Step::FastForward, " merge --ff-only "},
      {"rsync -a --delete while a merge commit stages", Step::MergeCommit, " add -A "},
      {"one removed file put back while a commit stages", Step::AddedOnly, " add "},
  };
  for (const auto& [name, step, words] : rows) {
    SCOPED_TRACE(name);
    fs::remove_all(root());
    fs::remove_all(backup);
    store = open_store();
    ASSERT_NO_FATAL_FAILURE(back_up_and_move_on());
    const std::string base = git({"-C", store.seed.string(), "rev-parse", "a-scribe"});
    std::string peer;
    const bool commit = step == Step::Commit || step == Step::AddedOnly;
    if (commit) {
      write(tree / "mine.md", "written before the commit");
    } else {
      // The peer's tip: one commit more, which this end has not taken in,
      // with a newer header over the one the restore takes back (so the
      // fast-forward is refused over it).
      write(tree / "peer.md", "from the peer");
      write(tree / "h.md", doc({{"n1", 7}}, "header seven"));
      peer = ok(commit_agent_context(store, "scribe", "peer")).value_or("");
      git({"reset", "-q", "--hard", base}, tree);
      // Never held here, as far as this end knows.
      fs::remove_all(store.seed / "kyt-sent");
      // An edit of this end's own makes the merge stage the whole tree.
      if (step == Step::MergeCommit) write(tree / "notes/old.md", "an edit of this end");
    }
    std::future<std::vector<std::string>> running;  // the step's notes, or its failure
    kyt::testing::GitStepHold hold(dir_.path() / "hold");
    hold.arm(words);
    {
      kyt::testing::ScopedEnv path({{"PATH", hold.path()}});
      running = std::async(std::launch::async, [&, step = step]() -> std::vector<std::string> {
        std::vector<std::string> notes;
        if (commit) {
          auto c = commit_agent_context(store, "scribe", "next", nullptr, &notes);
          if (!c) return {"failed: " + c.error().message()};
          return notes;
        }
        auto merged = sync_merge(store, "a-scribe", peer);
        if (!merged) return {"failed: " + merged.error().message()};
        if (merged->put_back) notes.push_back(put_back_text(tree, *merged->put_back));
        return notes;
      });
      ASSERT_NE(hold.held(), "");
    }
    if (step == Step::Commit) {
      run({"/bin/cp", "-a", backup.string() + "/.", tree.string()});
    } else if (step == Step::AddedOnly) {
      run({"/bin/cp", "-a", (backup / "gone.md").string(), (tree / "gone.md").string()});
    } else {
      rsync_over(true);
    }
    hold.release();
    const std::vector<std::string> notes = running.get();
    tip_header = commit ? doc({{"n1", 6}}, "header six") : doc({{"n1", 7}}, "header seven");
    EXPECT_EQ(notes.size(), 1u) << ::testing::PrintToString(notes);
    EXPECT_NE(notes.empty() ? std::string::npos : notes[0].find("holds files restored from an earlier state"),
              std::string::npos)
        << ::testing::PrintToString(notes);
    expect_tip_texts();
    if (commit) {
      EXPECT_EQ(show("mine.md"), "written before the commit");
    } else {
      EXPECT_EQ(show("peer.md"), "from the peer");
    }
    EXPECT_EQ(git({"status", "--porcelain"}, tree), "");
  }
}

// A restore into the tree while it is renamed (git held at the move until
// the restore is done): the renamed tree is brought to the tip, and the
// next commit under the new id keeps every text the branch moved on to.
TEST_F(RestoredTree, ARestoreLandingWhileTheTreeIsRenamedIsBroughtToTheTip) {
  ASSERT_NO_FATAL_FAILURE(back_up_and_move_on(true));
  kyt::testing::GitStepHold hold(dir_.path() / "hold");
  hold.arm(" worktree move ");
  std::future<std::string> renaming;
  {
    kyt::testing::ScopedEnv path({{"PATH", hold.path()}});
    renaming = std::async(std::launch::async, [&]() -> std::string {
      auto r = rename_agent_context(store, "scribe", "renamed");
      return r ? "" : r.error().message();
    });
    ASSERT_NE(hold.held(), "");
  }
  run({"/bin/cp", "-a", backup.string() + "/.", tree.string()});
  hold.release();
  ASSERT_EQ(renaming.get(), "");
  tree = agent_worktree(root(), "renamed");
  const auto shown = [&](const std::string& path) {
    auto out = git_show_file(store, "a-renamed", path);
    return out && *out ? **out : std::string("<absent>");
  };
  EXPECT_EQ(git({"status", "--porcelain", "--", ".", ":!.conflicts"}, tree), "");
  EXPECT_EQ(read(tree / "live-role.md"), "new role");
  ok(commit_agent_context(store, "renamed", "next"));
  EXPECT_EQ(shown("live-role.md"), "new role");
  EXPECT_EQ(shown("notes/new.md"), "added later");
  EXPECT_EQ(shown("gone.md"), "<absent>");
  EXPECT_EQ(shown("h.md"), tip_header);
  EXPECT_EQ(git({"status", "--porcelain"}, tree), "");
}

// A person's own edits are no restore, even one that writes back a text
// the path once had: the revert, a removal and a new file are committed.
TEST_F(RestoredTree, APersonsRevertAndRemovalAreTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(back_up_and_move_on());
  write(tree / "live-role.md", "old role");
  fs::remove(tree / "notes/new.md");
  write(tree / "gone.md", "removed later");
  EXPECT_FALSE(ok(restored_in_place(store, "a-scribe", tree)));
  EXPECT_EQ(ok(settle_put_back_tree(store, "a-scribe", tree)), std::nullopt);
  ok(commit_agent_context(store, "scribe", "reverted"));
  EXPECT_EQ(show("live-role.md"), "old role");
  EXPECT_EQ(show("notes/new.md"), "<absent>");
  EXPECT_EQ(show("gone.md"), "removed later");
}

// A file the branch removed since the backup is the only sign: it comes
// back older than the index, with a text its path once had, and goes again.
TEST_F(RestoredTree, AFileRemovedSinceTheBackupAloneShowsTheRestore) {
  ASSERT_NO_FATAL_FAILURE(back_up_and_move_on());
  run({"/bin/cp", "-a", (backup / "gone.md").string(), (tree / "gone.md").string()});
  EXPECT_TRUE(ok(restored_in_place(store, "a-scribe", tree)));
  ok(commit_agent_context(store, "scribe", "next"));
  EXPECT_EQ(show("gone.md"), "<absent>");
  EXPECT_FALSE(fs::exists(tree / "gone.md"));
}

// A changed file alone shows the restore: older than git's record of it,
// with a text its path once had (nothing removed comes back, nothing new).
TEST_F(RestoredTree, AChangedFileAloneShowsTheRestore) {
  ASSERT_NO_FATAL_FAILURE(back_up_and_move_on());
  run({"/bin/cp", "-a", (backup / "h.md").string(), (tree / "h.md").string()});
  EXPECT_TRUE(ok(restored_in_place(store, "a-scribe", tree)));
  std::vector<std::string> notes;
  ok(commit_agent_context(store, "scribe", "next", nullptr, &notes));
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(show("h.md"), tip_header);
  EXPECT_EQ(read(tree / "h.md"), tip_header);
}

// A restore racing a check-out leaves a plain folder without ".git",
// holding some of the backup's files and some of the tip's: the next merge,
// though the tips are equal, checks the branch out around them and brings
// them to the tip, naming it.
TEST_F(RestoredTree, AFolderLeftWithoutGitIsCheckedOutAgainAndBroughtToTheTip) {
  ASSERT_NO_FATAL_FAILURE(back_up_and_move_on());
  const std::string tip = git({"-C", store.seed.string(), "rev-parse", "a-scribe"});
  fs::remove_all(tree);
  write(tree / "notes/new.md", "added later");
  run({"/bin/cp", "-a", (backup / "live-role.md").string(), (backup / "gone.md").string(), (backup / "h.md").string(),
       tree.string()});
  EXPECT_TRUE(tree_wants_settling(store, "a-scribe"));
  const SyncMergeReport report = ok(sync_merge(store, "a-scribe", tip));
  ASSERT_TRUE(report.put_back);
  EXPECT_EQ(report.put_back->kind, PutBackKind::Unset);
  EXPECT_NE(put_back_text(tree, *report.put_back).find("had no .git"), std::string::npos);
  EXPECT_EQ(git({"rev-parse", "HEAD"}, tree), tip);
  expect_tip_texts();
  EXPECT_EQ(read(tree / "live-role.md"), "new role");
  EXPECT_EQ(read(tree / "notes/old.md"), "old notes");
  EXPECT_EQ(git({"status", "--porcelain"}, tree), "");
  EXPECT_FALSE(tree_wants_settling(store, "a-scribe"));
}

// Left alone, a tree costs no git run to look at through the store; a
// change of its folder has it looked into once.
TEST_F(RestoredTree, AnUnchangedFolderIsNotLookedIntoAgain) {
  ASSERT_NO_FATAL_FAILURE(back_up_and_move_on());
  take_git_log();
  ok(ensure_live_role(store, "scribe"));
  for (const std::string& call : take_git_log()) EXPECT_EQ(call.find("ls-files"), std::string::npos) << call;
  EXPECT_FALSE(tree_wants_settling(store, "a-scribe"));
  empty_tree();
  run({"/bin/cp", "-a", backup.string() + "/.", tree.string()});
  EXPECT_TRUE(tree_wants_settling(store, "a-scribe"));
  std::vector<std::string> notes;
  ok(ensure_live_role(store, "scribe", &notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("holds files restored from an earlier state"), std::string::npos) << notes[0];
  expect_tip_texts();
  EXPECT_FALSE(tree_wants_settling(store, "a-scribe"));
}

}  // namespace
}  // namespace kyt::context
