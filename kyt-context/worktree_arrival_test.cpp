#include "kyt-context/worktree_arrival.h"

#include <gtest/gtest.h>

#include "kyt-context/context_conflicts.h"
#include "kyt-context/seed_repo.h"
#include "kyt-context/sync_test_support.h"
#include "kyt-context/worktree_folder.h"

namespace kyt::context {
namespace {

using testing::ok;
using testing::SyncTest;

class WorktreeArrivalTest : public SyncTest {
 protected:
  // git's "worktree add" on B writes `text` into live-context.md of scout's
  // folder as the check-out begins (`before`) or right after it ends.
  void write_during_add(bool before, const std::string& text) {
    const fs::path file = b_file("live-context.md");
    const std::string write = "mkdir -p '" + file.parent_path().string() + "'; printf '%s' '" + text + "' > '" +
                              file.string() + "'";
    const std::string real = testing::real_git() + " \"$@\"";
    dir_.write("bin/git", "#!/bin/sh\ncase \"$*\" in *'worktree add'*) " +
                              (before ? write + "; exec " + real : real + "; s=$?; " + write + "; exit $s") +
                              ";; esac\nexec " + real + "\n");
  }
};

// scout's branch first arrives on B while a writer writes its live context
// there, as git checks it out or just after: the writer's text stays (a
// change of B's own, which the next commit takes in) and every other file
// of the branch is checked out; nothing is left aside.
TEST_F(WorktreeArrivalTest, WritesIntoATreeWhileItsBranchFirstArrivesAreKept) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before);
    const std::string a_tip = put(a, "scout", {{"live-context.md", "from A\n"}, {"sub/other.md", before ? "A's other\n" : "A's next\n"}});
    const std::string fetched = send(a, b, "a-scout");
    ASSERT_EQ(fetched, a_tip);
    const std::string mine = before ? "written as the check-out begins\n" : "written as it ends\n";
    write_during_add(before, mine);
    const SyncMergeReport r = merge(b, "a-scout", fetched);
    EXPECT_TRUE(r.created);
    EXPECT_EQ(read(b_file("live-context.md")), mine);
    EXPECT_EQ(read(b_file("sub/other.md")), before ? "A's other\n" : "A's next\n");
    EXPECT_EQ(ok(check_worktree_folder(b, "a-scout", b_file(""))), WorktreeFolder::Registered);
    EXPECT_FALSE(fs::exists(arriving_worktree(b.root / "agents" / "scout")));
    EXPECT_EQ(git({"--no-optional-locks", "status", "--porcelain"}, b_file("")), "M live-context.md");
    ASSERT_TRUE(ok(commit_agent_context(b, "scout", "mine")));
    EXPECT_EQ(git({"-C", b.seed.string(), "show", "a-scout:live-context.md"}), mine.substr(0, mine.size() - 1));

    // Start over for the next case: no scout on B.
    dir_.write("bin/git", "#!/bin/sh\nexec " + testing::real_git() + " \"$@\"\n");
    git({"-C", b.seed.string(), "worktree", "remove", "--force", b_file("").string()});
    git({"-C", b.seed.string(), "branch", "-D", "a-scout"});
    git({"-C", b.seed.string(), "update-ref", "-d", "refs/kyt-sync/a-scout"});
  }
}

// A writer puts a file where the arriving branch has a folder, or a folder
// where it has a file, as git checks the branch out: the branch's folder and
// the writer's folder stay in place, the side that gives way is a conflict
// copy of that path, and B's commit after removes no text of either.
TEST_F(WorktreeArrivalTest, AFileOrFolderInTheWayOfAnArrivingBranchKeepsBothSides) {
  struct Case {
    std::string id;
    std::vector<std::pair<std::string, std::string>> branch;
    std::string writer;           // shell words run in the agent's folder
    std::string in_place;         // a path of the writer's or the branch's that stays
    std::string in_place_text;
    std::string copy_of;          // the path whose other side is a copy
    std::string copy_text;
  };
  const std::vector<Case> cases{
      {"filer", {{"sub/other.md", "A's other\n"}, {"top.md", "A's top\n"}}, "printf 'writer sub' > sub",
       "sub/other.md", "A's other\n", "sub", "writer sub"},
      {"folder", {{"notes", "A's notes\n"}, {"top.md", "A's top\n"}},
       "mkdir notes && printf 'writer note' > notes/mine.md", "notes/mine.md", "writer note", "notes", "A's notes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path wt = b.root / "agents" / c.id;
    const std::string branch = agent_branch(c.id);
    const std::string a_tip = put(a, c.id, c.branch);
    const std::string fetched = send(a, b, branch);
    ASSERT_EQ(fetched, a_tip);
    dir_.write("bin/git", "#!/bin/sh\ncase \"$*\" in *'worktree add'*) mkdir -p '" + wt.string() + "' && (cd '" +
                              wt.string() + "' && " + c.writer + ");; esac\nexec " + testing::real_git() +
                              " \"$@\"\n");
    const SyncMergeReport r = merge(b, branch, fetched);
    dir_.write("bin/git", "#!/bin/sh\nexec " + testing::real_git() + " \"$@\"\n");
    EXPECT_TRUE(r.created);
    EXPECT_EQ(r.conflicts, std::vector<std::string>{c.copy_of});
    EXPECT_EQ(read(wt / c.in_place), c.in_place_text);
    EXPECT_EQ(read(wt / "top.md"), "A's top\n");
    EXPECT_EQ(read(wt / ".conflicts" / conflict_copy_name(c.copy_of, c.copy_text)), c.copy_text);
    EXPECT_FALSE(fs::exists(arriving_worktree(wt)));
    (void)ok(commit_agent_context(b, c.id, "after"));
    EXPECT_EQ(git({"-C", b.seed.string(), "show", branch + ":" + c.in_place}), c.in_place_text.substr(0, c.in_place_text.find('\n')));
    EXPECT_EQ(git({"-C", b.seed.string(), "show", branch + ":top.md"}), "A's top");
    EXPECT_EQ(git({"-C", b.seed.string(), "show", branch + ":.conflicts/" + conflict_copy_name(c.copy_of, c.copy_text)}),
              c.copy_text.substr(0, c.copy_text.find('\n')));
  }
}

// Only a branch that arrives keeps what it finds: any other use of a
// folder that holds files but no ".git" is refused in the store's words,
// and the files stay.
TEST_F(WorktreeArrivalTest, AnUnsetFolderHoldingFilesIsRefusedOutsideAnArrival) {
  write(b_file("notes.md"), "left here\n");
  auto refused = ensure_live_role(b, "scout");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the work tree folder " + (b.root / "agents" / "scout").string() +
                " holds files but is not set up as the work tree of a-scout (it has no .git): move them aside and "
                "the next use checks a-scout out there");
  EXPECT_EQ(read(b_file("notes.md")), "left here\n");
  EXPECT_FALSE(fs::exists(b_file(".git")));
}

}  // namespace
}  // namespace kyt::context
