#include "kyt-context/sync_haves.h"

#include <gtest/gtest.h>

#include "kyt-context/sync_test_support.h"

namespace kyt::context {
namespace {

using testing::ok;
using testing::noise;
using testing::prerequisites;
using testing::SyncTest;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class SyncHavesTest : public SyncTest {
 protected:
  static constexpr std::size_t kShared = 1 << 20;

  // A and B share scout's history, a megabyte of it in the first commit,
  // and each then changes one small file of its own.
  void fork_after_a_large_history() {
    put(a, "scout", {{"big.md", noise(kShared)}});
    for (int i = 0; i < 5; ++i) put(a, "scout", {{"notes.md", "note " + std::to_string(i) + "\n"}});
    shared_ = tip(a, "a-scout");
    ASSERT_EQ(send(a, b, "a-scout"), shared_);
    ASSERT_TRUE(merge(b, "a-scout", shared_).created);
    a_tip_ = put(a, "scout", {{"notes.md", "changed on a\n"}});
    b_tip_ = put(b, "scout", {{"todo.md", "added on b\n"}});
  }
  // Bundles scout for B, naming B's tip and `have_commits`; the names included.
  std::vector<std::string> bundle_for_b(const std::vector<std::string>& have_commits) {
    fs::remove(bundle_);
    const std::vector<SyncWant> wants{{"a-scout", tip(b, "a-scout")}};
    return ok(create_sync_bundle(a, bundle_, wants, have_commits));
  }

  const fs::path bundle_ = dir_ / "out.bundle";
  std::string shared_, a_tip_, b_tip_;
};

// A puller whose tip the server does not know names commits behind it: the
// bundle then holds only the server's new commit, not the shared megabyte,
// and merging it keeps both sides' changes.
TEST_F(SyncHavesTest, APullerAheadOfWhatTheServerKnowsGetsOnlyTheNewCommits) {
  ASSERT_NO_FATAL_FAILURE(fork_after_a_large_history());

  // Its tip alone, unknown here: the whole history travels (an older puller).
  ASSERT_EQ(bundle_for_b({}), std::vector<std::string>{"a-scout"});
  EXPECT_TRUE(prerequisites(bundle_).empty());
  EXPECT_GT(fs::file_size(bundle_), kShared / 2);

  const std::vector<std::string> haves = ok(sync_have_commits(b, std::vector<std::string>{"a-scout"}));
  EXPECT_TRUE(std::find(haves.begin(), haves.end(), shared_) != haves.end());
  ASSERT_EQ(bundle_for_b(haves), std::vector<std::string>{"a-scout"});
  EXPECT_EQ(prerequisites(bundle_), std::vector<std::string>{shared_});
  EXPECT_LT(fs::file_size(bundle_), 4096U);
  EXPECT_EQ(git({"-C", b.seed.string(), "bundle", "list-heads", bundle_.string()}), a_tip_ + " refs/heads/a-scout");
  git({"-C", b.seed.string(), "bundle", "verify", "-q", bundle_.string()});

  FetchedTips fetched = ok(fetch_sync_bundle(b, bundle_));
  ASSERT_EQ(fetched["a-scout"], a_tip_);
  const SyncMergeReport merged = merge(b, "a-scout", a_tip_);
  EXPECT_TRUE(merged.conflicts.empty());
  EXPECT_EQ(kyt::testing::read_file(b_file("notes.md")), "changed on a\n");
  EXPECT_EQ(kyt::testing::read_file(b_file("todo.md")), "added on b\n");
  EXPECT_EQ(kyt::testing::read_file(b_file("big.md")), noise(kShared));
}

// A server behind the puller learns from the commits it names that the
// puller holds all it has: nothing is sent (before, its whole history was).
TEST_F(SyncHavesTest, AServerBehindThePullerSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(fork_after_a_large_history());
  ASSERT_EQ(send(b, a, "a-scout"), b_tip_);
  ASSERT_TRUE(merge(a, "a-scout", b_tip_).conflicts.empty());
  const std::string merged = tip(a, "a-scout");
  ASSERT_EQ(send(a, b, "a-scout"), merged);
  merge(b, "a-scout", merged);
  ASSERT_EQ(tip(b, "a-scout"), merged);
  put(b, "scout", {{"todo.md", "moved on\n"}});

  // A now knows B's history up to `merged` but not B's new tip.
  ASSERT_EQ(bundle_for_b({}), std::vector<std::string>{"a-scout"}) << "unknown tip: whole history";
  const std::vector<std::string> haves = ok(sync_have_commits(b, std::vector<std::string>{"a-scout"}));
  EXPECT_EQ(bundle_for_b(haves), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(bundle_));
}

// What a peer names is checked before git sees it: only object ids count,
// each once, the first kMaxSyncHaves of them, and only commits held here.
TEST_F(SyncHavesTest, OnlyHeldCommitsNamedByTheirIdsAreLeftOut) {
  ASSERT_NO_FATAL_FAILURE(fork_after_a_large_history());
  const std::string blob = git({"-C", a.seed.string(), "rev-parse", "a-scout:notes.md"});
  std::string upper = shared_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> offered{"--all",
                                         "HEAD",
                                         "a-scout",
                                         "^" + shared_,
                                         shared_.substr(0, 12),
                                         upper,
                                         shared_ + "\n" + shared_,
                                         shared_ + " ",
                                         std::string(40, 'e'),
                                         std::string(64, 'e'),
                                         blob,
                                         b_tip_,
                                         shared_,
                                         shared_};
  EXPECT_EQ(ok(held_sync_haves(a, offered)), std::vector<std::string>{shared_});

  // The same ids, unknown and malformed ones among them, still make a pull.
  ASSERT_EQ(bundle_for_b(offered), std::vector<std::string>{"a-scout"});
  EXPECT_EQ(prerequisites(bundle_), std::vector<std::string>{shared_});
  EXPECT_EQ(ok(fetch_sync_bundle(b, bundle_))["a-scout"], a_tip_);

  // Past the bound, ids are not read.
  std::vector<std::string> many(kMaxSyncHaves, std::string(40, 'e'));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].replace(0, std::to_string(i).size(), std::to_string(i));
  many.push_back(shared_);
  EXPECT_EQ(ok(held_sync_haves(a, many)), std::vector<std::string>{});
  many.insert(many.begin(), "not an id");
  EXPECT_EQ(ok(held_sync_haves(a, many)), std::vector<std::string>{}) << "malformed ones do not take a place";
}

// The puller's sample: commits 1-8, 16, 32, … back from the tip and the
// oldest one, then the tip last fetched; never the tip, no repeats, and
// nothing for other names or missing branches.
TEST_F(SyncHavesTest, ThePullerNamesASampleOfItsHistoryAndTheLastFetchedTip) {
  for (int i = 0; i < 40; ++i) put(b, "scout", {{"notes.md", "note " + std::to_string(i) + "\n"}});
  const std::vector<std::string> history = lines(git({"-C", b.seed.string(), "rev-list", "a-scout"}));
  ASSERT_EQ(history.size(), 41U);  // and the store's first commit
  std::vector<std::string> expected;
  for (std::size_t at : {1, 2, 3, 4, 5, 6, 7, 8, 16, 32, 40}) expected.push_back(history[at]);
  const std::vector<std::string> names{"a-scout", "a-missing", "x-scout", "a-.."};
  EXPECT_EQ(ok(sync_have_commits(b, names)), expected);

  const std::string fetched = put(a, "scout", {{"other.md", "from a\n"}});
  ASSERT_EQ(send(a, b, "a-scout"), fetched);
  expected.push_back(fetched);
  EXPECT_EQ(ok(sync_have_commits(b, names)), expected);
  // Named twice, a branch adds nothing new.
  const std::vector<std::string> twice{"a-scout", "a-scout"};
  EXPECT_EQ(ok(sync_have_commits(b, twice)), expected);
  const std::vector<std::string> none{"a-missing"};
  EXPECT_EQ(ok(sync_have_commits(b, none)), std::vector<std::string>{});
}

// A fetched tip the local branch does not hold is named for the puller to
// merge itself; once merged, or behind the local tip, it is not, and a
// branch missing here is left to its peer.
TEST_F(SyncHavesTest, AFetchedTipTheBranchDoesNotHoldIsNamedUntilMerged) {
  ASSERT_NO_FATAL_FAILURE(fork_after_a_large_history());
  const std::vector<std::string> names{"a-scout", "a-missing", "x-scout"};
  ASSERT_EQ(send(a, b, "a-scout"), a_tip_);
  using Tips = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ok(unmerged_fetched_tips(b, names)), (Tips{{"a-scout", a_tip_}}));
  merge(b, "a-scout", a_tip_);
  EXPECT_EQ(ok(unmerged_fetched_tips(b, names)), Tips{});
  put(b, "scout", {{"todo.md", "on b again\n"}});
  EXPECT_EQ(ok(unmerged_fetched_tips(b, names)), Tips{});

  put(a, "fresh", {{"f.md", "new\n"}});
  ASSERT_NE(send(a, b, "a-fresh"), "");
  const std::vector<std::string> fresh{"a-fresh"};
  EXPECT_EQ(ok(unmerged_fetched_tips(b, fresh)), Tips{});
}

}  // namespace
}  // namespace kyt::context
