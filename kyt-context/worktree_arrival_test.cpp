#include "kyt-context/worktree_arrival.h"

#include <gtest/gtest.h>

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
