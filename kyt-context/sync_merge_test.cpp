#include "kyt-context/sync_merge.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>

#include "kyt-context/context_conflicts.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/sync_test_support.h"
#include "kyt-context/worktree_staging.h"
#include "kyt-store/route_header.h"

namespace kyt::context {
namespace {

using testing::ok;
using testing::SyncTest;
using V = store::RouteVector;

class SyncMergeTest : public SyncTest {
 protected:
  // A and B both hold a-scout with `files`, committed by A.
  std::string common(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string tip = put(a, "scout", files);
    EXPECT_TRUE(merge(b, "a-scout", send(a, b, "a-scout")).created);
    return tip;
  }
  std::string parents(const std::string& commit) {
    return git({"-C", b.seed.string(), "log", "-1", "--format=%P", commit});
  }
};

TEST_F(SyncMergeTest, FirstPullCreatesTheBranchAndRepeatsChangeNothing) {
  const std::string tip = put(a, "scout", {{"live-context.md", doc({{"x", 1}}, "a\n")}, {"notes/n.md", "n\n"}});
  const std::string fetched = send(a, b, "a-scout");
  ASSERT_EQ(fetched, tip);
  const SyncMergeReport created = merge(b, "a-scout", fetched);
  EXPECT_EQ(created, (SyncMergeReport{"a-scout", {"live-context.md", "notes/n.md"}, {}, {}, std::nullopt, true}));
  EXPECT_EQ(read(b_file("notes/n.md")), "n\n");
  EXPECT_EQ(git({"rev-parse", "HEAD"}, b.root / "agents" / "scout"), tip);

  // The same tip again, or one the local branch already contains: nothing.
  const SyncMergeReport empty{"a-scout", {}, {}, {}, std::nullopt, false};
  EXPECT_EQ(merge(b, "a-scout", fetched), empty);
  put(b, "scout", {{"b.md", "b\n"}});
  EXPECT_EQ(merge(b, "a-scout", fetched), empty);

  // Only "a-" or "p-" and a valid name, refused before any git runs.
  take_git_log();
  for (const std::string name : {"scout", "a-..", "p-a/b", "a", ""}) {
    auto refused = sync_merge(b, name, fetched);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), ContextError::make(ContextErrc::InvalidInput, "not a context branch: " + name));
  }
  EXPECT_TRUE(take_git_log().empty());
}

TEST_F(SyncMergeTest, VersionVectorsDecideEachFile) {
  common({{"f1.md", doc({{"x", 1}}, "base\n")},
          {"f2.md", doc({{"x", 1}}, "base\n")},
          {"f3.md", doc({{"x", 1}}, "base\n")},
          {"f4.md", doc({{"x", 3}}, "base\n")}});
  put(a, "scout", {{"f1.md", doc({{"x", 2}, {"y", 1}}, "peer\n")},
                   {"f2.md", doc({{"x", 3}}, "peer\n")},
                   {"f3.md", doc({{"x", 2}}, "peer\n")},
                   {"f4.md", doc({{"x", 4}}, "peer\n")},
                   {"f5.md", "new\n"}});
  const std::string mine_f1 = doc({{"x", 1}, {"y", 2}}, "local\n");
  put(b, "scout", {{"f1.md", mine_f1},
                   {"f2.md", doc({{"x", 2}}, "local\n")},
                   {"f3.md", doc({{"x", 2}, {"y", 1}}, "local\n")},
                   {"f4.md", doc({{"x", 4}}, "local\n")}});
  const std::string fetched = send(a, b, "a-scout");
  const SyncMergeReport r = merge(b, "a-scout", fetched);
  EXPECT_EQ(r.applied, (std::vector<std::string>{"f2.md", "f5.md"}));
  EXPECT_EQ(r.kept, std::vector<std::string>{"f3.md"});
  EXPECT_EQ(r.conflicts, (std::vector<std::string>{"f1.md", "f4.md"}));
  EXPECT_FALSE(r.created);
  ASSERT_TRUE(r.merge_commit);

  EXPECT_EQ(read(b_file("f1.md")), mine_f1);
  EXPECT_EQ(read(b_file("f2.md")), doc({{"x", 3}}, "peer\n"));
  EXPECT_EQ(read(b_file("f3.md")), doc({{"x", 2}, {"y", 1}}, "local\n"));
  const std::string peer_f1 = doc({{"x", 2}, {"y", 1}}, "peer\n");
  EXPECT_EQ(ok(list_conflicts(b, b.root / "agents" / "scout", "f1.md")),
            std::vector<fs::path>{b_file(".conflicts/" + conflict_copy_name("f1.md", peer_f1))});
  EXPECT_EQ(read(b_file(".conflicts/" + conflict_copy_name("f1.md", peer_f1))), peer_f1);

  const std::string head = git({"rev-parse", "HEAD"}, b.root / "agents" / "scout");
  EXPECT_EQ(head, *r.merge_commit);
  EXPECT_EQ(git({"log", "-1", "--format=%s"}, b.root / "agents" / "scout"),
            "sync merge a-scout <- " + fetched.substr(0, 8));
  const std::string two = parents(head);
  EXPECT_EQ(two.substr(41), fetched);
  // Both copies of the pull in one commit, which names each copy's file.
  const std::string message = git({"log", "-1", "--format=%B", two.substr(0, 40)}, b.root / "agents" / "scout");
  EXPECT_TRUE(message.starts_with("conflicts: 2 copies\n")) << message;
  EXPECT_EQ(conflict_commit_path(message, conflict_copy_name("f4.md", doc({{"x", 4}}, "peer\n"))), "f4.md");
  EXPECT_EQ(conflict_commit_path(message, conflict_copy_name("f1.md", peer_f1)), "f1.md");
  EXPECT_EQ(git({"status", "--porcelain"}, b.root / "agents" / "scout"), "");
}

TEST_F(SyncMergeTest, NewerPeerOnTopOfLocalIsAFastForward) {
  common({{"f.md", doc({{"x", 1}}, "base\n")}, {"g.md", "same\n"}});
  const std::string tip = put(a, "scout", {{"f.md", doc({{"x", 2}}, "peer\n")}});
  const SyncMergeReport r = merge(b, "a-scout", send(a, b, "a-scout"));
  EXPECT_EQ(r, (SyncMergeReport{"a-scout", {"f.md"}, {}, {}, std::nullopt, false}));
  EXPECT_EQ(git({"rev-parse", "HEAD"}, b.root / "agents" / "scout"), tip);
  EXPECT_EQ(read(b_file("f.md")), doc({{"x", 2}}, "peer\n"));
}

// A fast-forward refused once it has checked the files out (the branch's
// ref locked by another git) leaves neither its files nor its index: the
// work tree reads as unchanged, and once the lock is gone the next merge
// takes the peer's text.
TEST_F(SyncMergeTest, AFastForwardRefusedAtItsRefLeavesTheTreeAndIndexAsTheyWere) {
  common({{"f.md", doc({{"x", 1}}, "base\n")}});
  put(a, "scout", {{"f.md", doc({{"x", 2}}, "peer\n")}});
  const std::string fetched = send(a, b, "a-scout");
  const fs::path lock = b.seed / "refs" / "heads" / "a-scout.lock";
  write(lock, "");
  EXPECT_FALSE(sync_merge(b, "a-scout", fetched));
  EXPECT_EQ(read(b_file("f.md")), doc({{"x", 1}}, "base\n"));
  EXPECT_EQ(git({"status", "--porcelain"}, b.root / "agents" / "scout"), "");
  fs::remove(lock);
  merge(b, "a-scout", fetched);
  EXPECT_EQ(read(b_file("f.md")), doc({{"x", 2}}, "peer\n"));
  EXPECT_EQ(git({"status", "--porcelain"}, b.root / "agents" / "scout"), "");
}

// A newer incoming file from a tree that let its older copy go takes that
// copy away, never those of a file whose name merely begins the same (a.md
// and a.md.bak), nor a concurrent one; a peer copy of a file newer here is
// taken in.
TEST_F(SyncMergeTest, ConflictCopiesCoveredAndObsolete) {
  common({{"a.md", doc({{"x", 1}}, "base\n")},
          {"b.md", doc({{"x", 1}}, "base\n")},
          {".conflicts/a.md.11111111.md", doc({{"x", 1}}, "old\n")},
          {".conflicts/a.md.22222222.md", doc({{"y", 1}}, "concurrent\n")},
          {".conflicts/a.md.bak.33333333.md", doc({{"x", 1}}, "other file\n")},
          {".conflicts/b.md.44444444.md", doc({{"x", 1}}, "covered\n")}});
  fs::remove(b_file(".conflicts/b.md.44444444.md"));
  put(b, "scout", {{"b.md", doc({{"x", 2}}, "local\n")}});
  // A writes a newer a.md and lets its older copy go.
  fs::remove(a.root / "agents" / "scout" / ".conflicts" / "a.md.11111111.md");
  put(a, "scout", {{"a.md", doc({{"x", 5}}, "peer\n")},
                   {".conflicts/b.md.55555555.md", doc({{"x", 3}}, "not covered\n")}});
  const SyncMergeReport r = merge(b, "a-scout", send(a, b, "a-scout"));
  EXPECT_EQ(r.applied, (std::vector<std::string>{".conflicts/b.md.55555555.md", "a.md"}));
  EXPECT_EQ(r.kept, (std::vector<std::string>{"b.md"}));
  EXPECT_TRUE(r.conflicts.empty());
  ASSERT_TRUE(r.merge_commit);
  EXPECT_FALSE(fs::exists(b_file(".conflicts/a.md.11111111.md")));
  EXPECT_TRUE(fs::exists(b_file(".conflicts/a.md.22222222.md")));
  EXPECT_TRUE(fs::exists(b_file(".conflicts/a.md.bak.33333333.md")));
  EXPECT_FALSE(fs::exists(b_file(".conflicts/b.md.44444444.md")));
  EXPECT_EQ(read(b_file(".conflicts/b.md.55555555.md")), doc({{"x", 3}}, "not covered\n"));
  EXPECT_EQ(git({"status", "--porcelain"}, b.root / "agents" / "scout"), "");
}

// git does not check the trees of a fetched bundle: a peer could send
// entries that a checkout would write outside the work tree or into git's
// folder, or symbolic links. Such a tree is refused before anything changes.
TEST_F(SyncMergeTest, CraftedPeerTreesAreRefused) {
  const std::string base = common({{"f.md", doc({{"x", 1}}, "base\n")}});
  const std::string seed = a.seed.string();
  auto mktree = [&](const std::string& listing) {
    auto out = git_strict({"-C", seed, "mktree"}, std::nullopt, std::string_view(listing));
    EXPECT_TRUE(out) << out.error().message();
    return out ? store::git_stdout_text(*out) : std::string();
  };
  const std::string blob = git({"-C", seed, "rev-parse", "a-scout:f.md"});
  const std::string inner = mktree("100644 blob " + blob + "\tx\n");
  const std::string good = "100644 blob " + blob + "\tf.md\n";
  const std::vector<std::string> listings = {
      good + "040000 tree " + inner + "\t..\n",  // ../x
      good + "040000 tree " + inner + "\t.GiT\n",
      good + "100644 blob " + blob + "\t.git\n",
      good + "040000 tree " + mktree("040000 tree " + inner + "\t.\n") + "\tsub\n",
  };
  int n = 0;
  for (const std::string& listing : listings) {
    const std::string tree = mktree(listing);
    const std::string fresh = "a-evil" + std::to_string(n++);
    const std::string commit = git({"-C", seed, "commit-tree", tree, "-m", "crafted"});
    git({"-C", seed, "branch", fresh, commit});
    // The same tree on top of the shared branch.
    const std::string onto = git({"-C", seed, "commit-tree", tree, "-p", base, "-m", "crafted"});
    git({"-C", seed, "update-ref", "refs/heads/a-scout", onto});

    const std::string fetched_new = send(a, b, fresh);
    const std::string fetched_onto = send(a, b, "a-scout");
    for (const auto& [branch, fetched] : {std::pair{fresh, fetched_new}, std::pair{std::string("a-scout"), fetched_onto}}) {
      ASSERT_FALSE(fetched.empty()) << listing;
      auto r = sync_merge(b, branch, fetched);
      ASSERT_FALSE(r) << listing;
      EXPECT_EQ(r.error().code, ContextErrc::InvalidData) << listing;
    }
    EXPECT_FALSE(ok(git_branch_exists(b, fresh)));
    EXPECT_FALSE(fs::exists(b.root / "agents" / fresh.substr(2)));
    EXPECT_EQ(tip(b, "a-scout"), base);
    EXPECT_EQ(git({"status", "--porcelain", "--ignored"}, b.root / "agents" / "scout"), "");
  }
  EXPECT_FALSE(fs::exists(b.root / "x"));
  EXPECT_FALSE(fs::exists(b.root / "agents" / "x"));
}

// A peer tree holding what is no plain file (a symbolic link, a link to
// another repository, alone in a folder or beside files) is taken in
// without it, whether the branch is new here or the tree comes on top of
// the shared one: no such entry is checked out, and every file arrives.
TEST_F(SyncMergeTest, EntriesThatAreNoPlainFilesAreLeftOutAndTheRestTakenIn) {
  const std::string base = common({{"f.md", doc({{"x", 1}}, "base\n")}});
  const std::string seed = a.seed.string();
  auto mktree = [&](const std::string& listing) {
    auto out = git_strict({"-C", seed, "mktree", "--missing"}, std::nullopt, std::string_view(listing));
    EXPECT_TRUE(out) << out.error().message();
    return out ? store::git_stdout_text(*out) : std::string();
  };
  const std::string blob = git({"-C", seed, "rev-parse", "a-scout:f.md"});
  const std::string kept = mktree("100644 blob " + blob + "\tkept.md\n");
  const std::string good = "100644 blob " + blob + "\tf.md\n" + "040000 tree " + kept + "\tsub\n";
  const std::vector<std::string> listings = {
      good + "120000 blob " + blob + "\tlink.md\n",
      good + "040000 tree " + mktree("120000 blob " + blob + "\tlink\n") + "\tonly-a-link\n",
      good + "160000 commit " + base + "\trepo\n",
  };
  int n = 0;
  for (const std::string& listing : listings) {
    SCOPED_TRACE(listing);
    const std::string tree = mktree(listing);
    const std::string fresh = "a-links" + std::to_string(n++);
    git({"-C", seed, "branch", fresh, git({"-C", seed, "commit-tree", tree, "-m", "crafted"})});
    git({"-C", seed, "update-ref", "refs/heads/a-scout",
         git({"-C", seed, "commit-tree", tree, "-p", tip(a, "a-scout"), "-m", "crafted"})});
    for (const std::string& branch : {fresh, std::string("a-scout")}) {
      const fs::path wt = b.root / "agents" / branch.substr(2);
      merge(b, branch, send(a, b, branch));
      EXPECT_EQ(read(wt / "f.md"), doc({{"x", 1}}, "base\n"));
      EXPECT_EQ(read(wt / "sub" / "kept.md"), doc({{"x", 1}}, "base\n"));
      EXPECT_EQ(unsyncable_entries(wt), std::vector<std::string>{}) << branch;
      EXPECT_FALSE(fs::exists(wt / "only-a-link"));
      EXPECT_EQ(git({"status", "--porcelain", "--ignored"}, wt), "") << branch;
      EXPECT_EQ(git({"ls-tree", "-r", "--name-only", "HEAD"}, wt), "f.md\nsub/kept.md") << branch;
    }
  }
}

// The receiving end holds, where the peer commits plain files, a link to a
// folder outside, a FIFO, a nested repository, and a link as the conflict
// copies' folder: the merge writes nothing through or over any of them and
// fails naming each one. Once they are gone the next merge takes it all.
TEST_F(SyncMergeTest, EntriesInTheWayOfThePeersFilesAreEachNamed) {
  const std::string header = "<!-- kyt:source=llm kyt:routed_at_ms=1700000000000 kyt:node=n1 kyt:vector=n1:5 -->\n";
  common({{"live.md", header + "base\n"}, {"g.md", "g\n"}});
  put(a, "scout", {{"r_outdir/out.md", "out\n"}, {"pipe.md", "p\n"}, {"nested/inner.md", "i\n"},
                   {"live.md", header + "edit A\n"}});
  put(b, "scout", {{"live.md", header + "edit B\n"}});
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  const fs::path wt = b.root / "agents" / "scout";
  fs::create_directory_symlink(outside, wt / "r_outdir");
  ASSERT_EQ(::mkfifo((wt / "pipe.md").c_str(), 0600), 0);
  fs::create_directories(wt / "nested" / ".git");
  fs::create_directory_symlink(outside, wt / ".conflicts");
  const std::string fetched = send(a, b, "a-scout");
  const std::string before = tip(b, "a-scout");

  auto refused = sync_merge(b, "a-scout", fetched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "entries in the way of the peer's files: " + (wt / ".conflicts").string() + " (a symbolic link), " +
                (wt / "nested").string() + " (a nested repository), " + (wt / "pipe.md").string() + " (a FIFO), " +
                (wt / "r_outdir").string() + " (a symbolic link)");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(wt / "pipe.md")));
  EXPECT_FALSE(fs::exists(wt / "nested" / "inner.md"));
  EXPECT_EQ(tip(b, "a-scout"), before);

  // The same on a branch made again over its left-over work tree.
  git({"-C", b.seed.string(), "update-ref", "-d", "refs/heads/a-scout"});
  auto remade = sync_merge(b, "a-scout", fetched);
  ASSERT_FALSE(remade);
  EXPECT_EQ(remade.error().message(), refused.error().message());
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(wt / "pipe.md")));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(tip(b, "a-scout"), "");
  git({"-C", b.seed.string(), "update-ref", "refs/heads/a-scout", before});

  for (const char* entry : {"r_outdir", "pipe.md", "nested", ".conflicts"}) fs::remove_all(wt / entry);
  merge(b, "a-scout", fetched);
  EXPECT_TRUE(ok(git_is_ancestor(b, fetched, tip(b, "a-scout"))));
  EXPECT_EQ(read(wt / "r_outdir" / "out.md"), "out\n");
  EXPECT_EQ(read(wt / "pipe.md"), "p\n");
  EXPECT_EQ(read(wt / "nested" / "inner.md"), "i\n");
  EXPECT_EQ(ok(list_conflicts(b, wt, "live.md")).size(), 1u);
  EXPECT_TRUE(fs::is_empty(outside));
}

// A sync merge and context commits into the same work tree at once (the
// brain's pump and a command or the brain's own writers) take turns:
// neither fails on git's index lock, and all of both is committed.
TEST_F(SyncMergeTest, AMergeAndCommitsIntoOneWorkTreeAtOnceTakeTurns) {
  std::vector<std::pair<std::string, std::string>> base, on_a, on_b;
  for (int i = 0; i < 40; ++i) {
    const std::string f = "f" + std::to_string(i) + ".md";
    base.emplace_back(f, doc({{"x", 1}}, "base\n"));
    on_a.emplace_back(f, doc({{"x", 2}, {"y", 1}}, "a\n"));
    on_b.emplace_back(f, doc({{"x", 1}, {"y", 2}}, "b\n"));
  }
  common(base);
  put(a, "scout", on_a);
  put(b, "scout", on_b);
  const std::string fetched = send(a, b, "a-scout");
  std::vector<std::string> failures;
  std::thread committer([&] {
    for (int i = 0; i < 20; ++i) {
      write(b_file("c" + std::to_string(i) + ".md"), "commit " + std::to_string(i) + "\n");
      if (auto c = commit_agent_context(b, "scout", "edit"); !c) failures.push_back(c.error().message());
    }
  });
  auto merged = sync_merge(b, "a-scout", fetched);
  committer.join();
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->conflicts.size(), 40u);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(git({"status", "--porcelain"}, b.root / "agents" / "scout"), "");
}

// Files without route headers (as the role command writes them), changed
// on one end after another: each change arrives as a fast-forward to the
// peer's tip, never as a conflict, whichever end made it.
TEST_F(SyncMergeTest, OneSidedChangesWithoutHeadersFastForward) {
  common({{"live-role.md", "role v1\n"}});
  const fs::path a_wt = a.root / "agents" / "scout";
  for (const std::string text : {"role v2\n", "role v3\n", "role v4\n"}) {
    const std::string a_tip = put(a, "scout", {{"live-role.md", text}});
    const SyncMergeReport r = merge(b, "a-scout", send(a, b, "a-scout"));
    EXPECT_EQ(r, (SyncMergeReport{"a-scout", {"live-role.md"}, {}, {}, std::nullopt, false})) << text;
    EXPECT_EQ(tip(b, "a-scout"), a_tip);
    EXPECT_EQ(read(b_file("live-role.md")), text);
  }
  const std::string b_tip = put(b, "scout", {{"live-role.md", "role from b\n"}, {"notes.md", "n\n"}});
  const SyncMergeReport back = merge(a, "a-scout", send(b, a, "a-scout"));
  EXPECT_EQ(back, (SyncMergeReport{"a-scout", {"live-role.md", "notes.md"}, {}, {}, std::nullopt, false}));
  EXPECT_EQ(tip(a, "a-scout"), b_tip);
  EXPECT_EQ(read(a_wt / "live-role.md"), "role from b\n");
  EXPECT_FALSE(fs::exists(a_wt / ".conflicts"));
  EXPECT_FALSE(fs::exists(b_file(".conflicts")));
}

// Headerless files changed on both ends conflict once: the end that merges
// first keeps its own and files the peer's as a copy; the other end then
// takes that merge whole, so both hold the same file and the one copy, and
// later one-sided changes flow again.
TEST_F(SyncMergeTest, AConflictIsRecordedOnceAndBothEndsConverge) {
  common({{"role.md", "base\n"}});
  put(a, "scout", {{"role.md", "alpha\n"}});
  put(b, "scout", {{"role.md", "beta\n"}});
  const SyncMergeReport at_b = merge(b, "a-scout", send(a, b, "a-scout"));
  EXPECT_EQ(at_b.conflicts, std::vector<std::string>{"role.md"});
  ASSERT_TRUE(at_b.merge_commit);

  const SyncMergeReport at_a = merge(a, "a-scout", send(b, a, "a-scout"));
  EXPECT_TRUE(at_a.conflicts.empty());
  EXPECT_FALSE(at_a.merge_commit);
  EXPECT_EQ(tip(a, "a-scout"), *at_b.merge_commit);
  EXPECT_EQ(send(a, b, "a-scout"), "");  // both ends hold the same tip

  const fs::path a_wt = a.root / "agents" / "scout";
  const std::vector<fs::path> one_copy{".conflicts/" + conflict_copy_name("role.md", "alpha\n")};
  for (const fs::path& wt : {a_wt, b.root / "agents" / "scout"}) {
    EXPECT_EQ(read(wt / "role.md"), "beta\n");
    EXPECT_EQ(ok(list_conflicts(b, wt, "role.md")), std::vector<fs::path>{wt / one_copy[0]});
  }

  // Resolved: a change on one end arrives as it is, with no new copy.
  const std::string a_tip = put(a, "scout", {{"role.md", "gamma\n"}});
  EXPECT_EQ(merge(b, "a-scout", send(a, b, "a-scout")),
            (SyncMergeReport{"a-scout", {"role.md"}, {}, {}, std::nullopt, false}));
  EXPECT_EQ(tip(b, "a-scout"), a_tip);
  EXPECT_EQ(read(b_file("role.md")), "gamma\n");
  EXPECT_EQ(ok(list_conflicts(b, b.root / "agents" / "scout", "role.md")).size(), 1u);
}

// Both ends merge the other's change at once: each keeps its own and files
// the other's. At the next exchange both settle on the same version, with
// the other's as the one copy, and a later one-sided change flows.
TEST_F(SyncMergeTest, ConflictsMergedAtOnceOnBothEndsSettleOnOneVersion) {
  common({{"role.md", "base\n"}});
  put(a, "scout", {{"role.md", "alpha\n"}});
  put(b, "scout", {{"role.md", "beta\n"}});
  const std::string to_b = send(a, b, "a-scout");
  const std::string to_a = send(b, a, "a-scout");
  EXPECT_EQ(merge(b, "a-scout", to_b).conflicts, std::vector<std::string>{"role.md"});
  EXPECT_EQ(merge(a, "a-scout", to_a).conflicts, std::vector<std::string>{"role.md"});

  const fs::path a_wt = a.root / "agents" / "scout";
  for (int round = 0; round < 2; ++round) {
    if (const std::string f = send(a, b, "a-scout"); !f.empty()) (void)merge(b, "a-scout", f);
    if (const std::string f = send(b, a, "a-scout"); !f.empty()) (void)merge(a, "a-scout", f);
  }
  EXPECT_EQ(tip(a, "a-scout"), tip(b, "a-scout"));
  for (const fs::path& wt : {a_wt, b.root / "agents" / "scout"}) {
    EXPECT_EQ(read(wt / "role.md"), "alpha\n");
    EXPECT_EQ(ok(list_conflicts(b, wt, "role.md")),
              std::vector<fs::path>{wt / ".conflicts" / conflict_copy_name("role.md", "beta\n")});
    EXPECT_EQ(git({"status", "--porcelain"}, wt), "");
  }

  const std::string b_tip = put(b, "scout", {{"role.md", "delta\n"}});
  const SyncMergeReport r = merge(a, "a-scout", send(b, a, "a-scout"));
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_EQ(tip(a, "a-scout"), b_tip);
  EXPECT_EQ(read(a_wt / "role.md"), "delta\n");
}

// Each end changes a file of its own and both merge the other's change at
// once: the two merges hold the same files under two ids. The end whose tip
// has the greater id joins them with one more merge and the other takes
// it, whichever pulls first; then neither has anything new for the other.
TEST_F(SyncMergeTest, MergesMadeAtOnceOverTheSameFilesEndOnOneCommit) {
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "A pulls first" : "B pulls first");
    const std::string agent = a_first ? "one" : "two", branch = "a-" + agent;
    put(a, agent, {{"live-role.md", "role\n"}});
    ASSERT_TRUE(merge(b, branch, send(a, b, branch)).created);
    put(a, agent, {{"from-a.md", "a\n"}});
    put(b, agent, {{"from-b.md", "b\n"}});
    const std::string to_a = send(b, a, branch), to_b = send(a, b, branch);
    ASSERT_TRUE(merge(a, branch, to_a).merge_commit);
    ASSERT_TRUE(merge(b, branch, to_b).merge_commit);
    ASSERT_NE(tip(a, branch), tip(b, branch));

    const ContextStore& greater = tip(a, branch) > tip(b, branch) ? a : b;
    for (int round = 0; round < 2; ++round) {
      for (const ContextStore* to : a_first ? std::array{&a, &b} : std::array{&b, &a}) {
        const ContextStore& from = to == &a ? b : a;
        if (const std::string f = send(from, *to, branch); !f.empty()) {
          const SyncMergeReport r = merge(*to, branch, f);
          EXPECT_EQ(r.merge_commit.has_value(), to == &greater && round == 0) << round;
        }
      }
    }
    EXPECT_EQ(tip(a, branch), tip(b, branch));
    EXPECT_EQ(send(a, b, branch), "");
    EXPECT_EQ(send(b, a, branch), "");
    for (const ContextStore* s : {&a, &b}) {
      const fs::path w = s->root / "agents" / agent;
      EXPECT_EQ(read(w / "from-a.md"), "a\n");
      EXPECT_EQ(read(w / "from-b.md"), "b\n");
      EXPECT_EQ(git({"status", "--porcelain"}, w), "") << w;
    }
  }
}

// A pulls B's tip in the moment between B's conflict commit and B's merge
// commit, so A's merge and B's have two different bases. Both ends still
// settle on one version with the other text as the one copy beside it.
TEST_F(SyncMergeTest, AConflictPulledHalfRecordedSettlesOnOneVersion) {
  common({{"role.md", "base\n"}});
  const std::string a_tip = put(a, "scout", {{"role.md", "beta\n"}});
  put(b, "scout", {{"role.md", "alpha\n"}});
  put(b, "scout", {{".conflicts/" + conflict_copy_name("role.md", "beta\n"), "beta\n"}});  // B's conflict commit

  EXPECT_EQ(merge(a, "a-scout", send(b, a, "a-scout")).conflicts, std::vector<std::string>{"role.md"});
  // B's merge commit, its tree as before.
  ASSERT_EQ(send(a, b, "a-scout").empty(), false);
  git({"merge", "-q", "--no-ff", "-s", "ours", "-m", "sync merge", a_tip}, b.root / "agents" / "scout");

  for (int round = 0; round < 3; ++round) {
    if (const std::string f = send(b, a, "a-scout"); !f.empty()) (void)merge(a, "a-scout", f);
    if (const std::string f = send(a, b, "a-scout"); !f.empty()) (void)merge(b, "a-scout", f);
  }
  EXPECT_EQ(tip(a, "a-scout"), tip(b, "a-scout"));
  for (const fs::path& wt : {a.root / "agents" / "scout", b.root / "agents" / "scout"}) {
    EXPECT_EQ(read(wt / "role.md"), "alpha\n") << wt;
    EXPECT_EQ(ok(list_conflicts(b, wt, "role.md")),
              std::vector<fs::path>{wt / ".conflicts" / conflict_copy_name("role.md", "beta\n")});
    EXPECT_EQ(git({"status", "--porcelain"}, wt), "");
  }
}

// The orders two ends pull each other's diverged branch in: one after the
// other either way, or both at once (each fetches before either merges).
enum class Order { AFirst, BFirst, AtOnce };
constexpr std::array<Order, 3> kOrders{Order::AFirst, Order::BFirst, Order::AtOnce};
const char* order_name(Order o) { return o == Order::AFirst ? "A first" : o == Order::BFirst ? "B first" : "at once"; }

// Each case works on an agent of its own, "c<n>", shared by A and B.
class SyncExchangeTest : public SyncMergeTest {
 protected:
  void next_case() {
    id = "c" + std::to_string(++cases);
    branch = "a-" + id;
    conflicts = 0;
  }
  fs::path wt(const ContextStore& s) const { return s.root / "agents" / id; }
  // A and B both hold the case's branch with `files`, committed by A.
  void shared(const std::vector<std::pair<std::string, std::string>>& files) {
    put(a, id, files);
    EXPECT_TRUE(merge(b, branch, send(a, b, branch)).created);
  }
  // Pulls `from`'s branch into `to` when it has anything new; counts the
  // conflicts recorded (each one a SYNC_CONFLICT line of the daemon).
  void pull(const ContextStore& to, const ContextStore& from) {
    if (const std::string f = send(from, to, branch); !f.empty()) conflicts += merge(to, branch, f).conflicts.size();
  }
  // Both ends fetch the other's tip, then both merge.
  void pull_at_once() {
    const std::string to_a = send(b, a, branch);
    const std::string to_b = send(a, b, branch);
    conflicts += merge(a, branch, to_a).conflicts.size();
    conflicts += merge(b, branch, to_b).conflicts.size();
  }
  // The first exchange in `order`, then rounds until both ends agree.
  void exchange(Order order) {
    if (order == Order::AtOnce) {
      pull_at_once();
    } else if (order == Order::AFirst) {
      pull(a, b);
    } else {
      pull(b, a);
    }
    for (int round = 0; round < 3; ++round) {
      pull(a, b);
      pull(b, a);
    }
    // Merges made at once end on one commit too.
    EXPECT_EQ(tip(a, branch), tip(b, branch));
    for (const fs::path& w : {wt(a), wt(b)}) EXPECT_EQ(git({"status", "--porcelain"}, w), "") << w;
  }
  // Removes a file from the case's work tree and commits the way the store does.
  void remove(const ContextStore& s, const std::string& file) {
    fs::remove(wt(s) / file);
    EXPECT_TRUE(ok(commit_agent_context(s, id, "edit")));
  }
  // The conflict copies of `path` on one end, by their bytes.
  std::vector<std::string> copies(const ContextStore& s, const std::string& path) {
    std::vector<std::string> out;
    for (const fs::path& c : ok(list_conflicts(s, wt(s), path))) out.push_back(read(c));
    return out;
  }
  // Both ends hold `kept` at `path` and one copy, of the other text.
  void expect_one_copy(const std::string& path, const std::string& x, const std::string& y) {
    const std::string kept = read(wt(a) / path);
    ASSERT_TRUE(kept == x || kept == y);
    const std::string lost = kept == x ? y : x;
    for (const ContextStore* s : {&a, &b}) {
      EXPECT_EQ(read(wt(*s) / path), kept) << wt(*s);
      EXPECT_EQ(copies(*s, path), std::vector<std::string>{lost}) << wt(*s);
    }
    EXPECT_GE(conflicts, 1u);
  }

  int cases = 0;
  std::string id, branch;
  std::size_t conflicts = 0;
};

// Equal vectors over different bytes are two versions: whichever end wins,
// the other text lives on in exactly one copy on both ends.
TEST_F(SyncExchangeTest, SameHeaderEditsKeepTheLosingTextInOneCopyOnBothEnds) {
  const std::string header = "<!-- kyt:source=llm kyt:routed_at_ms=1700000000000 kyt:node=n1 kyt:vector=n1:5 -->\n";
  const std::string on_a = header + "edited on A\n", on_b = header + "edited on B\n";
  ASSERT_TRUE(store::parse_route_header(on_a));
  for (Order order : kOrders) {
    SCOPED_TRACE(order_name(order));
    next_case();
    shared({{"live-context.md", header + "base\n"}});
    put(a, id, {{"live-context.md", on_a}});
    put(b, id, {{"live-context.md", on_b}});
    exchange(order);
    expect_one_copy("live-context.md", on_a, on_b);
  }
}

// Paths whose copy name would pass the longest file name: a name of 240
// bytes, another alike in its first 240, and a path of five 53-byte
// folders. Each conflict still leaves one copy, of a bounded name of its
// own, on both ends.
TEST_F(SyncExchangeTest, ConflictsOnLongPathsLeaveOneCopyEachOfABoundedName) {
  const std::string header = "<!-- kyt:source=llm kyt:routed_at_ms=1700000000000 kyt:node=n1 kyt:vector=n1:5 -->\n";
  std::string deep;
  for (char c : std::string("abcde")) deep += std::string(53, c) + "/";
  const std::vector<std::string> paths{std::string(240, 'L') + ".md", std::string(240, 'L') + "-two.md", deep + "f.md"};
  for (Order order : kOrders) {
    SCOPED_TRACE(order_name(order));
    next_case();
    std::vector<std::pair<std::string, std::string>> base, on_a, on_b;
    for (const std::string& path : paths) {
      base.emplace_back(path, header + "base\n");
      on_a.emplace_back(path, header + "A's " + path.substr(0, 9) + "\n");
      on_b.emplace_back(path, header + "B's " + path.substr(0, 9) + "\n");
    }
    shared(base);
    put(a, id, on_a);
    put(b, id, on_b);
    exchange(order);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i].substr(0, 12));
      expect_one_copy(paths[i], on_a[i].second, on_b[i].second);
      for (const fs::path& c : ok(list_conflicts(a, wt(a), paths[i]))) EXPECT_LE(c.filename().native().size(), 255u);
    }
  }
}

// Three hundred files of 250-byte names edited under one header on both
// ends: the conflict commit that names their copies would pass what one
// argument of a command may hold. The merge still records every copy in
// one commit whose message stays bounded, and both ends settle with every
// text.
TEST_F(SyncExchangeTest, ManyConflictsOnLongNamesInOnePullSettle) {
  const std::string header = "<!-- kyt:source=llm kyt:routed_at_ms=1700000000000 kyt:node=n1 kyt:vector=n1:5 -->\n";
  next_case();
  std::vector<std::pair<std::string, std::string>> base, on_a, on_b;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    const std::string path = n + std::string(247 - n.size(), 'n') + ".md";
    base.emplace_back(path, header + "base\n");
    on_a.emplace_back(path, header + "A " + n + "\n");
    on_b.emplace_back(path, header + "B " + n + "\n");
  }
  shared(base);
  put(a, id, on_a);
  put(b, id, on_b);
  exchange(Order::AFirst);
  EXPECT_EQ(conflicts, 300u);
  for (std::size_t i = 0; i < base.size(); ++i) {
    const std::string kept = read(wt(a) / base[i].first);
    const std::string lost = kept == on_a[i].second ? on_b[i].second : on_a[i].second;
    for (const ContextStore* s : {&a, &b}) {
      ASSERT_EQ(read(wt(*s) / base[i].first), kept) << i;
      ASSERT_EQ(copies(*s, base[i].first), std::vector<std::string>{lost}) << i;
    }
  }
  const std::string message =
      git({"log", "-1", "--format=%B", "--diff-filter=A", "--", ".conflicts"}, wt(b));
  EXPECT_TRUE(message.starts_with("conflicts: 300 copies\n")) << message.substr(0, 80);
  EXPECT_LE(message.size(), kConflictMessageListMax + 64);
  EXPECT_NE(message.find("more not listed)"), std::string::npos);
}

// A file turned into a folder of the same name, or a folder into a file,
// is a change like any other: alone it is taken, and beside an edit of the
// other shape on the other end, the edited text lives on in a copy. Both
// ends settle on one tree holding every text either end wrote.
TEST_F(SyncExchangeTest, AFileTurnedFolderOrFolderTurnedFileMergesAndKeepsEveryText) {
  const auto h = [](const char* v) {
    return std::string("<!-- kyt:source=llm kyt:routed_at_ms=1700000000000 kyt:node=n1 kyt:vector=") + v + " -->\n";
  };
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Files base;
    std::string a_removes;  // a file or a folder
    Files a_writes, b_writes;
  };
  const std::vector<Case> cases{
      {"file to folder", {{"f.md", h("n1:1") + "file\n"}}, "f.md", {{"f.md/x.md", "in the folder\n"}}, {}},
      {"file to folder, the file edited",
       {{"f.md", h("n1:1") + "file\n"}},
       "f.md",
       {{"f.md/x.md", "in the folder\n"}},
       {{"f.md", h("n1:1,n2:1") + "file, edited on B\n"}}},
      {"folder to file", {{"d/x.md", "in the folder\n"}, {"d/y.md", "also\n"}}, "d", {{"d", "a file now\n"}}, {}},
      {"folder to file, a file in it edited",
       {{"d/x.md", h("n1:1") + "in the folder\n"}},
       "d",
       {{"d", "a file now\n"}},
       {{"d/x.md", h("n1:1,n2:1") + "in the folder, edited on B\n"}}},
  };
  // Every text of the case's work tree (files and copies).
  const auto texts = [&](const ContextStore& s) {
    std::multiset<std::string> out;
    for (fs::recursive_directory_iterator it(wt(s)), end; it != end; ++it) {
      if (it->path().filename() == ".git") it.disable_recursion_pending();
      else if (it->is_regular_file()) out.insert(read(it->path()));
    }
    return out;
  };
  for (const Case& c : cases) {
    for (Order order : kOrders) {
      SCOPED_TRACE(std::string(c.name) + ", " + order_name(order));
      next_case();
      shared(c.base);
      fs::remove_all(wt(a) / c.a_removes);
      put(a, id, c.a_writes);
      if (!c.b_writes.empty()) put(b, id, c.b_writes);
      exchange(order);
      for (const ContextStore* s : {&a, &b}) {
        const std::multiset<std::string> held = texts(*s);
        for (const Files* files : {&c.a_writes, &c.b_writes})
          for (const auto& [path, text] : *files) EXPECT_EQ(held.count(text), 1u) << path << " on " << wt(*s);
      }
    }
  }
}

// One end turns folder x into file x while the other leaves the folder as
// it was (and changes another file, or nothing): the folder's files were
// all removed, so nothing shadows the file. Both ends hold file x with its
// text, no folder and no copy.
TEST_F(SyncExchangeTest, AFolderTurnedFileIsTakenWhenTheOtherEndLeftTheFolderAlone) {
  for (const bool b_edits : {false, true}) {
    for (Order order : kOrders) {
      SCOPED_TRACE(std::string(b_edits ? "B edits another file, " : "") + order_name(order));
      next_case();
      shared({{"x/a.md", "in the folder\n"}, {"x/b.md", "also\n"}, {"other.md", "other\n"}});
      fs::remove_all(wt(a) / "x");
      put(a, id, {{"x", "a file now\n"}});
      if (b_edits) put(b, id, {{"other.md", "other, edited on B\n"}});
      exchange(order);
      for (const ContextStore* s : {&a, &b}) {
        EXPECT_EQ(read(wt(*s) / "x"), "a file now\n") << wt(*s);
        EXPECT_FALSE(fs::exists(wt(*s) / ".conflicts")) << wt(*s);
        EXPECT_EQ(read(wt(*s) / "other.md"), b_edits ? "other, edited on B\n" : "other\n") << wt(*s);
      }
      EXPECT_EQ(conflicts, 0u);
    }
  }
}

// A local end whose tip the peer's extends, with an edit of its own not
// yet committed that is newer than the peer's one change: nothing is
// written, the edit stays, and the end still ends on one commit holding
// the peer's tip, whichever tip's id is the greater. (Cases are made until
// both orders of the ids were met.)
TEST_F(SyncMergeTest, ALocalEndBehindWithEditsOfItsOwnEndsOnACommitHoldingThePeersTip) {
  bool smaller_seen = false, greater_seen = false;
  for (int n = 0; n < 40 && !(smaller_seen && greater_seen); ++n) {
    const std::string agent = "b" + std::to_string(n), br = "a-" + agent;
    SCOPED_TRACE(agent);
    put(a, agent, {{"f.md", doc({{"x", 1}}, "base\n")}, {"g.md", "g\n"}});
    ASSERT_TRUE(merge(b, br, send(a, b, br)).created);
    const std::string local = tip(b, br);
    put(a, agent, {{"f.md", doc({{"x", 2}}, "peer " + agent + "\n")}});
    const std::string fetched = send(a, b, br);
    ASSERT_TRUE(ok(git_is_ancestor(b, local, fetched)));
    (local < fetched ? smaller_seen : greater_seen) = true;
    const fs::path w = b.root / "agents" / agent;
    write(w / "f.md", doc({{"x", 3}}, "mine\n"));
    const SyncMergeReport r = merge(b, br, fetched);
    EXPECT_EQ(r.kept, std::vector<std::string>{"f.md"});
    EXPECT_TRUE(ok(git_is_ancestor(b, fetched, tip(b, br))));
    EXPECT_EQ(read(w / "f.md"), doc({{"x", 3}}, "mine\n"));
    EXPECT_EQ(read(w / "g.md"), "g\n");
    EXPECT_EQ(git({"status", "--porcelain"}, w), "") << w;
  }
  EXPECT_TRUE(smaller_seen && greater_seen);
}

// A conflict over bytes that are not UTF-8 leaves one copy on both ends,
// holding the losing side's exact bytes.
TEST_F(SyncExchangeTest, ANonUtf8ConflictLeavesOneExactCopy) {
  const std::string on_a("\xff\x00 from a \x80\n", 12), on_b("\xfe\x00 from b \x81\n", 12);
  for (Order order : kOrders) {
    SCOPED_TRACE(order_name(order));
    next_case();
    shared({{"blob.bin", std::string("\xff\x00 base\n", 7)}});
    put(a, id, {{"blob.bin", on_a}});
    put(b, id, {{"blob.bin", on_b}});
    exchange(order);
    expect_one_copy("blob.bin", on_a, on_b);
  }
}

// A file removed on one side since the ends last agreed stays removed,
// whatever the order of the pulls, with no copy and no conflict.
TEST_F(SyncExchangeTest, ARemovalOnOneSideIsTaken) {
  for (Order order : kOrders) {
    SCOPED_TRACE(order_name(order));
    next_case();
    shared({{"notes.md", "notes\n"}, {"extra1.md", "extra\n"}});
    remove(a, "extra1.md");
    put(b, id, {{"notes.md", "notes from b\n"}});
    exchange(order);
    for (const ContextStore* s : {&a, &b}) {
      EXPECT_FALSE(fs::exists(wt(*s) / "extra1.md")) << wt(*s);
      EXPECT_EQ(read(wt(*s) / "notes.md"), "notes from b\n") << wt(*s);
      EXPECT_FALSE(fs::exists(wt(*s) / ".conflicts")) << wt(*s);
    }
    EXPECT_EQ(conflicts, 0u);
  }
}

// Both ends merge each other's change at once (two merge bases), then A
// sets its file back: the undo is A's change alone and arrives as itself,
// whether its text sorts before or after the one it replaces.
TEST_F(SyncExchangeTest, AnUndoAfterACrissCrossMergeIsOneSided) {
  for (const auto& [earlier, changed] : {std::pair<std::string, std::string>{"a earlier\n", "z changed\n"},
                                         std::pair<std::string, std::string>{"z earlier\n", "a changed\n"}}) {
    for (Order order : {Order::AFirst, Order::BFirst}) {
      SCOPED_TRACE(earlier + order_name(order));
      next_case();
      shared({{"notes.md", earlier}, {"live-context.md", "live\n"}});
      put(a, id, {{"notes.md", changed}});
      put(b, id, {{"live-context.md", "live from b\n"}});
      pull_at_once();
      ASSERT_NE(tip(a, branch), tip(b, branch));
      ASSERT_EQ(ok(git_merge_bases(a, tip(a, branch), send(b, a, branch))).size(), 2u);
      put(a, id, {{"notes.md", earlier}});
      exchange(order);
      for (const ContextStore* s : {&a, &b}) {
        EXPECT_EQ(read(wt(*s) / "notes.md"), earlier) << wt(*s);
        EXPECT_EQ(read(wt(*s) / "live-context.md"), "live from b\n") << wt(*s);
        EXPECT_FALSE(fs::exists(wt(*s) / ".conflicts")) << wt(*s);
      }
      EXPECT_EQ(conflicts, 0u);
    }
  }
}

// Copies of sub/x.md and of sub_x.md share their names' start: each copy
// goes only with the file it was recorded for. A newer sub_x.md written
// beside a copy of sub/x.md leaves that copy, and a newer sub/x.md does not
// cover a peer's copy of sub_x.md: the losing text stays on both ends.
TEST_F(SyncExchangeTest, ACopyGoesOnlyWithItsOwnFile) {
  for (const auto& [conflicted, other] : {std::pair<std::string, std::string>{"sub/x.md", "sub_x.md"},
                                          std::pair<std::string, std::string>{"sub_x.md", "sub/x.md"}}) {
    SCOPED_TRACE(conflicted);
    next_case();
    shared({{"sub/x.md", doc({{"x", 1}}, "base\n")}, {"sub_x.md", doc({{"x", 1}}, "base\n")}});
    const std::string on_a = doc({{"x", 2}, {"y", 1}}, "from a\n");
    put(a, id, {{conflicted, on_a}});
    put(b, id, {{conflicted, doc({{"x", 1}, {"y", 2}}, "from b\n")}});
    pull(b, a);
    ASSERT_EQ(conflicts, 1u);
    // The other file, newer than the copy, changes on A; B changes a third
    // file, so that B's next pull writes and commits a merge of its own.
    put(a, id, {{other, doc({{"x", 9}, {"y", 9}}, "newer\n")}});
    put(b, id, {{"notes.md", "b\n"}});
    for (int round = 0; round < 3; ++round) {
      pull(b, a);
      pull(a, b);
    }
    for (const ContextStore* s : {&a, &b}) {
      const std::vector<std::string> held = copies(*s, conflicted);
      EXPECT_EQ(std::ranges::count(held, on_a), 1) << wt(*s);
      EXPECT_EQ(read(wt(*s) / other), doc({{"x", 9}, {"y", 9}}, "newer\n")) << wt(*s);
    }
  }
}

// A and B edit f.md under one header and settle on one text and a copy of
// the other. B then removes f.md while C, which never saw the copy or which
// holds it, writes f.md with a newer header. The newer header does not show
// that the copy's text was seen (the conflict came from equal headers), and
// C kept the copy it holds: the copy stays on every end, beside C's f.md.
TEST_F(SyncExchangeTest, ACopyStaysWhenANewerFileFromATreeThatNeverLetItGoReplacesItsFile) {
  const ContextStore c = open_store(dir_ / "c" / "tracked");
  const auto h = [](const char* v) {
    return std::string("<!-- kyt:source=llm kyt:routed_at_ms=1700000000000 kyt:node=n1 kyt:vector=") + v + " -->\n";
  };
  for (bool c_holds_copy : {false, true}) {
  SCOPED_TRACE(c_holds_copy);
  next_case();
  shared({{"f.md", h("n1:5") + "base\n"}, {"g.md", "g\n"}});
  EXPECT_TRUE(merge(c, branch, send(a, c, branch)).created);
  const std::string edit_a = h("n1:5") + "edit A\n", edit_b = h("n1:5") + "edit B\n";
  put(a, id, {{"f.md", edit_a}});
  put(b, id, {{"f.md", edit_b}});
  exchange(Order::AFirst);
  ASSERT_EQ(conflicts, 1u);
  const std::string lost = read(wt(a) / "f.md") == edit_a ? edit_b : edit_a;
  ASSERT_EQ(copies(b, "f.md"), std::vector<std::string>{lost});
  if (c_holds_copy) pull(c, b);

  fs::remove(wt(b) / "f.md");
  put(b, id, {});
  const std::string edit_c = h("n1:6") + "edit C\n";
  put(c, id, {{"f.md", edit_c}});
  const std::array<const ContextStore*, 3> ends{&a, &b, &c};
  for (int round = 0; round < 3; ++round)
    for (const ContextStore* to : ends)
      for (const ContextStore* from : ends)
        if (to != from) pull(*to, *from);
  for (const ContextStore* s : ends) {
    EXPECT_EQ(read(wt(*s) / "f.md"), edit_c) << wt(*s);
    EXPECT_EQ(copies(*s, "f.md"), std::vector<std::string>{lost}) << wt(*s);
  }
  }
}

// A and B edit f.md under one header and settle on one text and a copy of
// the other, which C takes in too. C then adds a note to that copy while A
// and B both remove f.md (or keep it, or A adds a note of its own to the
// copy). After every end pulled every other, all ends hold one tree, and
// every note is in it: an edited copy is a text like any other.
TEST_F(SyncExchangeTest, ACopyEditedOnAThirdEndKeepsItsEditWhenTheOthersRemoveItsFile) {
  const ContextStore c = open_store(dir_ / "c" / "tracked");
  const std::string header = "<!-- kyt:source=llm kyt:routed_at_ms=1700000000000 kyt:node=n1 kyt:vector=n1:5 -->\n";
  struct Case {
    const char* name;
    bool remove_file;
    bool a_notes_too;
  };
  for (const Case& k : {Case{"file removed on A and B", true, false}, Case{"file kept", false, false},
                        Case{"copy noted on A too, file removed", true, true}}) {
    SCOPED_TRACE(k.name);
    next_case();
    shared({{"f.md", header + "base\n"}, {"g.md", "g\n"}});
    EXPECT_TRUE(merge(c, branch, send(a, c, branch)).created);
    put(a, id, {{"f.md", header + "edit A\n"}});
    put(b, id, {{"f.md", header + "edit B\n"}});
    exchange(Order::AFirst);
    ASSERT_EQ(conflicts, 1u);
    pull(c, b);
    const std::vector<fs::path> held = ok(list_conflicts(c, wt(c), "f.md"));
    ASSERT_EQ(held.size(), 1u);
    const std::string copy = ".conflicts/" + held[0].filename().string();
    const std::string noted_c = read(held[0]) + "note from C\n";
    put(c, id, {{copy, noted_c}});
    if (k.a_notes_too) put(a, id, {{copy, read(wt(a) / copy) + "note from A\n"}});
    if (k.remove_file) {
      remove(a, "f.md");
      remove(b, "f.md");
    }
    const std::array<const ContextStore*, 3> ends{&a, &b, &c};
    for (int round = 0; round < 4; ++round)
      for (const ContextStore* to : ends)
        for (const ContextStore* from : ends)
          if (to != from) pull(*to, *from);
    for (const ContextStore* s : ends) {
      std::string texts;
      for (fs::recursive_directory_iterator it(wt(*s)), end; it != end; ++it) {
        if (it->path().filename() == ".git") it.disable_recursion_pending();
        else if (it->is_regular_file()) texts += read(it->path());
      }
      EXPECT_NE(texts.find("note from C\n"), std::string::npos) << wt(*s);
      if (k.a_notes_too) {
        EXPECT_NE(texts.find("note from A\n"), std::string::npos) << wt(*s);
      }
      EXPECT_EQ(fs::exists(wt(*s) / "f.md"), !k.remove_file) << wt(*s);
      EXPECT_EQ(tip(*s, branch), tip(a, branch)) << wt(*s);
      EXPECT_EQ(git({"status", "--porcelain"}, wt(*s)), "") << wt(*s);
    }
  }
}

// B's branch ref is deleted by hand while its work tree stays. The next
// pull makes the branch again at A's tip and first brings the work tree to
// it: texts A moved on from give way (a file A removed goes), B's own texts
// stay (a newer file, a file A never had) or, neither newer nor older, go
// into a copy. B's next commit then changes only what B changed, and every
// text is on both ends after the exchange.
TEST_F(SyncMergeTest, ABranchMadeAgainBringsItsLeftOverWorkTreeToThePeersTip) {
  common({{"live-role.md", "role v1\n"},
          {"gone.md", "removed on A\n"},
          {"newer-here.md", doc({{"x", 1}}, "base\n")},
          {"both.md", doc({{"x", 1}}, "base\n")}});
  put(a, "scout", {{"live-role.md", "role v2\n"}, {"added.md", "added on A\n"}, {"both.md", doc({{"x", 2}}, "a\n")}});
  fs::remove(a.root / "agents" / "scout" / "gone.md");
  ASSERT_TRUE(ok(commit_agent_context(a, "scout", "edit")));
  const std::string a_tip = tip(a, "a-scout");

  git({"-C", b.seed.string(), "update-ref", "-d", "refs/heads/a-scout"});
  write(b_file("mine.md"), "only on B\n");
  write(b_file("newer-here.md"), doc({{"x", 1}, {"y", 1}}, "b\n"));
  const std::string b_both = doc({{"y", 1}}, "b\n");
  write(b_file("both.md"), b_both);

  const SyncMergeReport r = merge(b, "a-scout", send(a, b, "a-scout"));
  EXPECT_TRUE(r.created);
  EXPECT_TRUE(r.remade);
  EXPECT_EQ(r.conflicts, std::vector<std::string>{"both.md"});
  const std::string copy = ".conflicts/" + conflict_copy_name("both.md", b_both);
  EXPECT_EQ(r.kept, (std::vector<std::string>{copy, "mine.md", "newer-here.md"}));
  // The copy is recorded for its file, as every copy is, so that a file
  // whose name flattens alike cannot take it for its own.
  EXPECT_EQ(git({"log", "--format=%s", a_tip + "..HEAD"}, b.root / "agents" / "scout"),
            "local files kept: a-scout made again at " + a_tip.substr(0, 8) + "\nconflict: both.md (" +
                copy.substr(std::string(".conflicts/").size()) + ")");
  const std::vector<std::string> b_history{tip(b, "a-scout")};
  EXPECT_EQ(ok(recorded_copy_owner(b, b_history, copy.substr(std::string(".conflicts/").size()))),
            std::optional<std::string>("both.md"));
  EXPECT_EQ(git({"status", "--porcelain"}, b.root / "agents" / "scout"), "");
  EXPECT_EQ(read(b_file("live-role.md")), "role v2\n");
  EXPECT_EQ(read(b_file("added.md")), "added on A\n");
  EXPECT_FALSE(fs::exists(b_file("gone.md")));
  EXPECT_EQ(read(b_file("both.md")), doc({{"x", 2}}, "a\n"));
  EXPECT_EQ(read(b_file(copy)), b_both);

  // B's next commit is a change of B's alone; A takes it as it is.
  put(b, "scout", {{"live-role.md", "role v3\n"}});
  const SyncMergeReport back = merge(a, "a-scout", send(b, a, "a-scout"));
  EXPECT_FALSE(back.merge_commit);
  EXPECT_EQ(tip(a, "a-scout"), tip(b, "a-scout"));
  const fs::path a_wt = a.root / "agents" / "scout";
  EXPECT_EQ(read(a_wt / "live-role.md"), "role v3\n");
  EXPECT_EQ(read(a_wt / "added.md"), "added on A\n");
  EXPECT_EQ(read(a_wt / "mine.md"), "only on B\n");
  EXPECT_EQ(read(a_wt / "newer-here.md"), doc({{"x", 1}, {"y", 1}}, "b\n"));
  EXPECT_EQ(read(a_wt / copy), b_both);
  EXPECT_FALSE(fs::exists(a_wt / "gone.md"));
}

// A branch made again over a work tree of more files than one command line
// names, one of them with a line feed in its name: each is kept with its
// text.
TEST_F(SyncMergeTest, ABranchMadeAgainOverManyLeftOverFilesKeepsEach) {
  common({{"f.md", "base\n"}});
  put(a, "scout", {{"f.md", "from A\n"}});
  git({"-C", b.seed.string(), "update-ref", "-d", "refs/heads/a-scout"});
  std::vector<std::string> mine;
  for (int i = 0; i < 1200; ++i) mine.push_back(fmt::format("{:0>100}.md", i));
  mine.push_back("two\nlines.md");
  for (const std::string& name : mine) write(b_file(name), "b: " + name);
  const std::string fetched = send(a, b, "a-scout");
  const SyncMergeReport r = [&] {
    const testing::SmallCommandLines small;
    EXPECT_TRUE(small.lowered());
    return merge(b, "a-scout", fetched);
  }();
  EXPECT_TRUE(r.remade);
  std::ranges::sort(mine);
  EXPECT_EQ(r.kept, mine);
  EXPECT_EQ(read(b_file("f.md")), "from A\n");
  for (const std::string& name : mine) ASSERT_EQ(read(b_file(name)), "b: " + name);
  EXPECT_EQ(git({"status", "--porcelain"}, b.root / "agents" / "scout"), "");
}

// B's scout folder made a link to zz's tree: A's scout reaches neither zz's
// tree nor a-zz, be scout's branch there or missing (made again from A),
// and the same fetched tip merges once scout's folder is back.
TEST_F(SyncMergeTest, ALinkToAnotherTreeInPlaceOfTheWorkTreeIsRefusedUntilTheFolderIsBack) {
  common({{"f.md", "base\n"}});
  put(b, "zz", {{"z.md", "zz's own\n"}});
  const std::string zz_tip = tip(b, "a-zz");
  const fs::path scout = b.root / "agents" / "scout", zz = b.root / "agents" / "zz", aside = dir_ / "aside";
  for (const bool ref_missing : {false, true}) {
    SCOPED_TRACE(ref_missing);
    put(a, "scout", {{"newA.md", "from A\n"}});
    const std::string a_tip = send(a, b, "a-scout");
    ASSERT_EQ(a_tip, tip(a, "a-scout"));
    const std::string b_tip = tip(b, "a-scout");
    if (ref_missing) git({"-C", b.seed.string(), "update-ref", "-d", "refs/heads/a-scout"});
    fs::rename(scout, aside);
    fs::create_directory_symlink(zz, scout);
    auto refused = sync_merge(b, "a-scout", a_tip);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is a symbolic link"), std::string::npos) << refused.error().message();
    EXPECT_FALSE(fs::exists(zz / "newA.md"));
    EXPECT_FALSE(fs::exists(zz / ".conflicts"));
    EXPECT_EQ(tip(b, "a-zz"), zz_tip);
    EXPECT_EQ(tip(b, "a-scout"), ref_missing ? "" : b_tip);

    fs::remove(scout);
    fs::rename(aside, scout);
    merge(b, "a-scout", a_tip);
    EXPECT_EQ(tip(b, "a-scout"), a_tip);
    EXPECT_EQ(read(scout / "newA.md"), "from A\n");
    EXPECT_EQ(tip(b, "a-zz"), zz_tip);
    fs::remove(a.root / "agents" / "scout" / "newA.md");
    ASSERT_TRUE(ok(commit_agent_context(a, "scout", "again")));
  }
}

// sync_merge run in a child process that lacks the capabilities that let
// root read any file (as a daemon confined by its service manager), for
// this call and every git it starts; the error text, or "" on success.
std::string merge_without_read_override(const ContextStore& s, const std::string& branch,
                                        const std::string& fetched) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(10);
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &header, data) != 0) ::_exit(11);
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        for (auto* set : {&data[0].effective, &data[0].permitted, &data[0].inheritable}) *set &= ~(1u << cap);
      if (::syscall(SYS_capset, &header, data) != 0) ::_exit(12);
    }
    auto r = sync_merge(s, branch, fetched);
    const std::string text = r ? std::string() : "failed: " + r.error().message();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended with " + std::to_string(status);
  return text;
}

// Files the merge cannot read (mode 000, no capability to read them
// anyway), one holding an edit not yet committed: the merge fails naming
// one and touches neither, on the fast-forward road and on the road of a
// merge commit. Once the modes are back the next merge takes the peer's
// tip and every text is still there.
TEST_F(SyncMergeTest, FilesTheMergeCannotReadAreNeverRemoved) {
  for (const bool own_commit : {false, true}) {
    SCOPED_TRACE(own_commit ? "merge commit" : "fast-forward");
    const std::string id = own_commit ? "two" : "one";
    const std::string br = "a-" + id;
    put(a, id, {{"x.md", "base x\n"}, {"y.md", "base y\n"}});
    ASSERT_TRUE(merge(b, br, send(a, b, br)).created);
    put(a, id, {{"x.md", "a edits x\n"}, {"y.md", "a edits y\n"}});
    if (own_commit) put(b, id, {{"g.md", "b's own\n"}});
    const fs::path wt = b.root / "agents" / id;
    write(wt / "x.md", "b uncommitted x\n");
    const std::string fetched = send(a, b, br);
    fs::permissions(wt / "x.md", fs::perms::none);
    fs::permissions(wt / "y.md", fs::perms::none);
    const std::string failed = merge_without_read_override(b, br, fetched);
    fs::permissions(wt / "x.md", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(wt / "y.md", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(failed.starts_with("failed: cannot read " + wt.string() + "/")) << failed;
    EXPECT_NE(failed.find("Permission denied"), std::string::npos) << failed;
    EXPECT_EQ(read(wt / "x.md"), "b uncommitted x\n");
    EXPECT_EQ(read(wt / "y.md"), "base y\n");

    ASSERT_TRUE(ok(commit_agent_context(b, id, "edit")));
    merge(b, br, fetched);
    EXPECT_TRUE(ok(git_is_ancestor(b, fetched, tip(b, br))));
    EXPECT_EQ(read(wt / "y.md"), "a edits y\n");
    std::string texts = read(wt / "x.md");
    for (const fs::path& c : ok(list_conflicts(b, wt, "x.md"))) texts += read(c);
    EXPECT_NE(texts.find("b uncommitted x\n"), std::string::npos) << texts;
    EXPECT_NE(texts.find("a edits x\n"), std::string::npos) << texts;
  }
}

// A commit that lands while the merge runs is never overwritten: the merge
// fails at moving HEAD and the written files stay for the next commit.
TEST_F(SyncMergeTest, ConcurrentCommitWinsOverTheMergeCommit) {
  common({{"f.md", doc({{"x", 1}}, "base\n")}});
  put(a, "scout", {{"f.md", doc({{"x", 2}}, "peer\n")}});
  put(b, "scout", {{"g.md", "local\n"}});
  const std::string fetched = send(a, b, "a-scout");
  dir_.write("bin/git", "#!/bin/sh\nif [ \"$1\" = update-ref ]; then " + testing::real_git() +
                            " commit -q --allow-empty -m concurrent; fi\nexec " + testing::real_git() + " \"$@\"\n");
  auto r = sync_merge(b, "a-scout", fetched);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("git update-ref HEAD ")) << r.error().message();
  EXPECT_EQ(git({"log", "-1", "--format=%s"}, b.root / "agents" / "scout"), "concurrent");
  EXPECT_EQ(read(b_file("f.md")), doc({{"x", 2}}, "peer\n"));
}

}  // namespace
}  // namespace kyt::context
