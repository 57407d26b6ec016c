/*
 * Runs the plumbing functions against real repositories and compares the results with what git
 * reports directly. The fixture opens a store, creates the live context "scout" and remembers the
 * first commit of its branch, which the tests use as the point where other branches fork. Tests
 * then write files into work trees, commit them through the functions and read back trees,
 * branches and parents. One test puts a wrapper script in front of git to force a race.
 */
#include "kyt-context/git_plumbing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kyt-context/context_test_support.h"
#include "kyt-context/seed_repo.h"

namespace kyt::context {
namespace {

using testing::ContextTest;
using testing::ok;

class PlumbingTest : public ContextTest {
 protected:
  // EXPECT is used because GoogleTest's fatal ASSERT macros cannot be used in a constructor.
  PlumbingTest() : store(open_store()) {
    auto wt = ensure_live_context(store, "scout");
    EXPECT_TRUE(wt) << wt.error().message();
    worktree = root() / "agents" / "scout";
    seed_commit = git({"-C", store.seed.string(), "rev-parse", "a-scout"});
  }
  ContextStore store;
  fs::path worktree;
  std::string seed_commit;
};

// A last field without its NUL (output cut short) is still a field, and
// an empty one between two NULs stays in its place.
TEST(TakeNulField, SplitsGitsZeroTerminatedOutput) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the whole literal; built from a plain char pointer, the view would end at
  // the first NUL, after "M".
  std::string_view rest = "M\0a b.md\0\0last"sv;
  std::vector<std::string_view> fields;
  while (!rest.empty()) fields.push_back(take_nul_field(rest));
  EXPECT_EQ(fields, (std::vector<std::string_view>{"M", "a b.md", "", "last"}));
}

TEST_F(PlumbingTest, QuestionsAnsweredByExitCodes) {
  EXPECT_EQ(ok(git_branch_exists(store, "a-scout")), true);
  EXPECT_EQ(ok(git_branch_exists(store, "a-none")), false);
  EXPECT_EQ(ok(git_branch_tip(store, "a-scout")), std::optional<std::string>(seed_commit));
  EXPECT_EQ(ok(git_branch_tip(store, "a-none")), std::optional<std::string>());
  EXPECT_EQ(ok(git_commit_exists(store, seed_commit)), true);
  // A well-formed id that names no object is a plain "no", not an error.
  EXPECT_EQ(ok(git_commit_exists(store, std::string(40, '0'))), false);
  EXPECT_EQ(ok(git_is_ancestor(store, seed_commit, seed_commit)), true);
  // Git fails on the unknown revision, and git_is_ancestor folds that exit code into false.
  EXPECT_EQ(ok(git_is_ancestor(store, "no-such-rev", seed_commit)), false);

  // A store whose seed folder is missing answers "no" rather than failing.
  const ContextStore gone{dir_ / "missing.git", dir_.path()};
  EXPECT_EQ(ok(git_branch_exists(gone, "a-scout")), false);
  EXPECT_EQ(ok(git_branch_tip(gone, "a-scout")), std::optional<std::string>());
}

TEST_F(PlumbingTest, FilesTreesAndBranchListings) {
  // The first commit's tree is empty, so the listings below hold only what this test writes.
  EXPECT_EQ(ok(git_list_tree(store, "a-scout")), std::vector<std::string>{});
  write(worktree / "crlf.md", "one\r\ntwo\r\n");
  // This name would lose its blanks in trimmed_lines, and git would quote the non-ASCII one below
  // without -z.
  write(worktree / " padded .md", "x");
  write(worktree / "すずき" / "project-context.md", "y");
  write(worktree / "sub" / "deep.md", "z");
  // An empty path list makes git_commit_paths stage the whole work tree.
  std::vector<std::string> none;
  auto first = git_commit_paths(worktree, none, "files");
  ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error().message());
  EXPECT_EQ(ok(git_show_file(store, "a-scout", "crlf.md")), std::optional<std::string>("one\r\ntwo\r\n"));
  EXPECT_EQ(ok(git_show_file(store, "a-scout", "missing.md")), std::optional<std::string>());
  // Paths come back as stored: blanks kept, nothing quoted.
  EXPECT_EQ(ok(git_list_tree(store, "a-scout")),
            (std::vector<std::string>{" padded .md", "crlf.md", "sub/deep.md", "すずき/project-context.md"}));
  auto entries = git_list_tree_entries(store, "a-scout");
  ASSERT_TRUE(entries);
  // Entry 1 is crlf.md, because the name starting with a blank sorts before it.
  EXPECT_EQ(entries->at(1).mode, "100644");
  EXPECT_EQ(entries->at(1).type, "blob");
  EXPECT_EQ(entries->at(1).id.size(), 40u);
  // Listing is a strict call, so an unknown revision is an error that names the command, unlike
  // the yes-or-no questions.
  auto refused = git_list_tree(store, "no-such-rev");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("git -C " + store.seed.string() + " ls-tree "))
      << refused.error().message();

  // Unchanged files: no commit. Named paths: only those are staged.
  EXPECT_EQ(ok(git_commit_paths(worktree, none, "again")), std::optional<std::string>());
  write(worktree / "crlf.md", "changed\n");
  write(worktree / "sub" / "deep.md", "changed\n");
  const std::vector<std::string> one{"crlf.md"};
  // Commit times have whole seconds: this commit must be newer than the
  // seed commit the other branches point at, or recency ties.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto second = git_commit_paths(worktree, one, "one path");
  ASSERT_TRUE(second && second->has_value());
  // Only crlf.md was named, so the other change must remain in the work tree, uncommitted.
  EXPECT_EQ(git({"status", "--porcelain"}, worktree), "M sub/deep.md");

  ASSERT_TRUE(git_create_branch(store, "p-web", seed_commit));
  EXPECT_FALSE(git_create_branch(store, "p-web", seed_commit));
  ASSERT_TRUE(git_create_branch(store, "a-alpha", seed_commit));
  EXPECT_EQ(ok(git_list_branches(store)), (std::vector<std::string>{"a-alpha", "a-scout", "p-web"}));
  auto recent = git_list_branches_by_recency(store);
  ASSERT_TRUE(recent);
  // Only the front is checked: the other two branches share the seed commit, so their dates tie.
  EXPECT_EQ(recent->front(), "a-scout");
}

TEST_F(PlumbingTest, MergeCommitAndFastForward) {
  // Another line of history from the seed commit.
  ASSERT_TRUE(git_create_branch(store, "p-side", seed_commit));
  ASSERT_TRUE(ensure_worktree(store, "p-side", root() / "projects" / "side"));
  write(root() / "projects" / "side" / "b.md", "b\n");
  std::vector<std::string> none;
  auto side = git_commit_paths(root() / "projects" / "side", none, "side");
  ASSERT_TRUE(side && side->has_value());

  // The local branch is an ancestor: fast-forward.
  ASSERT_TRUE(git_merge_ff_only(worktree, **side));
  EXPECT_EQ(git({"rev-parse", "HEAD"}, worktree), **side);
  EXPECT_EQ(read(worktree / "b.md"), "b\n");

  write(root() / "projects" / "side" / "c.md", "c\n");
  auto side2 = git_commit_paths(root() / "projects" / "side", none, "side 2");
  write(worktree / "a.md", "a\n");
  auto local = git_commit_paths(worktree, none, "local");
  ASSERT_TRUE(side2 && local && local->has_value());
  // Each side now has a commit the other lacks, so a fast-forward is impossible.
  EXPECT_FALSE(git_merge_ff_only(worktree, **side2));
  // git_commit_merge does not merge contents, so the test writes the other side's file itself
  // before recording the merge.
  write(worktree / "c.md", "c\n");
  auto merged = git_commit_merge(worktree, **side2, "sync merge a-scout <- 01234567");
  ASSERT_TRUE(merged) << merged.error().message();
  // %P lists parents in order: the old HEAD must come first and the merged commit second.
  EXPECT_EQ(git({"log", "-1", "--format=%P|%s"}, worktree), **local + " " + **side2 + "|sync merge a-scout <- 01234567");
  // An empty status shows that the moved HEAD, the index and the files agree.
  EXPECT_EQ(git({"status", "--porcelain"}, worktree), "");
}

// A commit made between reading HEAD and moving it is never overwritten:
// update-ref refuses and the branch keeps the other commit.
TEST_F(PlumbingTest, MergeCommitLosesToAConcurrentCommit) {
  ASSERT_TRUE(git_create_branch(store, "p-side", seed_commit));
  // The wrapper commits just before update-ref runs, after git_commit_merge has read HEAD. Testing
  // $1 works because work tree calls carry no "-C" in front of the subcommand. The script calls
  // the real git by its own path, so it does not call itself.
  dir_.write("bin/git", "#!/bin/sh\nif [ \"$1\" = update-ref ]; then " + testing::real_git() +
                            " commit -q --allow-empty -m concurrent; fi\nexec " + testing::real_git() + " \"$@\"\n");
  write(worktree / "a.md", "a\n");
  auto merged = git_commit_merge(worktree, seed_commit, "merge");
  ASSERT_FALSE(merged);
  // The prefix shows that the ref move was refused, not an earlier step.
  EXPECT_TRUE(merged.error().message().starts_with("git update-ref HEAD ")) << merged.error().message();
  EXPECT_EQ(git({"log", "-1", "--format=%s"}, worktree), "concurrent");
}

}  // namespace
}  // namespace kyt::context
