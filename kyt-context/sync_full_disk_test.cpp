// Pulls into a store on a small file system of its own (a tmpfs): a fetch
// that the disk cannot hold leaves no half-written pack, and a fast-forward
// that fills the disk part way leaves the work tree as the branch has it, so
// that the next sync, once there is room, takes the peer's file whole.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kyt-context/sync_test_support.h"

namespace kyt::context {
namespace {

using testing::ok;
using testing::noise;

class FullDiskSync : public testing::ContextTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::create_directories(small());
    if (::mount("tmpfs", small().c_str(), "tmpfs", 0, "size=6m,mode=0700") != 0)
      GTEST_SKIP() << "no tmpfs could be mounted here";
    mounted_ = true;
    a_.emplace(open_store(dir_ / "a" / "tracked"));
    b_.emplace(open_store(small() / "tracked"));
  }
  void TearDown() override {
    if (mounted_) ::umount2(small().c_str(), MNT_DETACH);
  }
  fs::path small() const { return dir_ / "small"; }
  void grow_disk() { ASSERT_EQ(::mount("tmpfs", small().c_str(), "tmpfs", MS_REMOUNT, "size=64m,mode=0700"), 0); }

  std::string put(const ContextStore& s, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path wt = ok(ensure_live_context(s, "scout")).parent_path();
    for (const auto& [path, text] : files) write(wt / path, text);
    EXPECT_TRUE(ok(commit_agent_context(s, "scout", "edit")));
    return tip(s);
  }
  std::string tip(const ContextStore& s) { return ok(git_branch_tip(s, "a-scout")).value_or(""); }
  // Bundles A's a-scout for B (the bundle file off B's disk) and fetches it.
  ContextResult<FetchedTips> fetch() {
    const fs::path bundle = dir_ / "x.bundle";
    fs::remove(bundle);
    const std::string have = tip(*b_);
    const std::vector<SyncWant> wants{{"a-scout", have.empty() ? std::nullopt : std::optional(have)}};
    EXPECT_FALSE(ok(create_sync_bundle(*a_, bundle, wants)).empty());
    return fetch_sync_bundle(*b_, bundle);
  }
  std::vector<std::string> pack_temp_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(b_->seed / "objects" / "pack"))
      if (e.path().filename().string().starts_with("tmp_")) names.push_back(e.path().filename().string());
    return names;
  }
  fs::path b_worktree() const { return b_->root / "agents" / "scout"; }

  bool mounted_ = false;
  std::optional<ContextStore> a_, b_;
};

TEST_F(FullDiskSync, AFetchTheDiskCannotHoldLeavesNoPackBehind) {
  const std::string big = noise(7 << 20);
  const std::string a_tip = put(*a_, {{"big.bin", big}});
  auto refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(pack_temp_files(), std::vector<std::string>{});

  ASSERT_NO_FATAL_FAILURE(grow_disk());
  auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->at("a-scout"), a_tip);
  EXPECT_EQ(pack_temp_files(), std::vector<std::string>{});
}

TEST_F(FullDiskSync, AFastForwardTheDiskFillsUnderIsUndoneAndTakenWholeLater) {
  const std::string role = doc({{"x", 1}}, "role\n");
  put(*a_, {{"live-role.md", role}});
  ASSERT_TRUE(ok(sync_merge(*b_, "a-scout", ok(fetch()).at("a-scout"))).created);
  const std::string b_tip = tip(*b_);

  // The pack fits B's disk; its check-out beside it does not.
  const std::string big = noise(4 << 20);
  const std::string a_tip = put(*a_, {{"big.bin", big}, {"live-role.md", doc({{"x", 2}}, "role 2\n")}});
  const std::string fetched = ok(fetch()).at("a-scout");
  ASSERT_EQ(fetched, a_tip);
  auto failed = sync_merge(*b_, "a-scout", fetched);
  ASSERT_FALSE(failed);
  EXPECT_EQ(tip(*b_), b_tip);
  EXPECT_FALSE(fs::exists(b_worktree() / "big.bin"));
  EXPECT_EQ(read(b_worktree() / "live-role.md"), role);
  EXPECT_EQ(git({"status", "--porcelain"}, b_worktree()), "");

  // With room, the same tip fast-forwards: the peer's bytes, no conflict.
  ASSERT_NO_FATAL_FAILURE(grow_disk());
  auto merged = sync_merge(*b_, "a-scout", fetched);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->conflicts, std::vector<std::string>{});
  EXPECT_FALSE(merged->merge_commit);
  EXPECT_EQ(tip(*b_), a_tip);
  EXPECT_EQ(read(b_worktree() / "big.bin"), big);
}

// Both ends changed something, so the pull writes the peer's files and
// commits a merge; the disk fills at the large file. Undone, the files
// written before it do not stay behind as local edits: the peer's next
// change of such a file arrives as that change, not as a conflict.
TEST_F(FullDiskSync, AMergeTheDiskFillsUnderLeavesNoLocalEdits) {
  put(*a_, {{"live-role.md", "role 1\n"}});
  ASSERT_TRUE(ok(sync_merge(*b_, "a-scout", ok(fetch()).at("a-scout"))).created);
  const std::string b_tip = put(*b_, {{"notes.md", "b's notes\n"}});

  const std::string big = noise(4 << 20);
  put(*a_, {{"a-role.md", "role 2\n"}, {"big.bin", big}});
  auto failed = sync_merge(*b_, "a-scout", ok(fetch()).at("a-scout"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(tip(*b_), b_tip);
  EXPECT_FALSE(fs::exists(b_worktree() / "a-role.md"));
  EXPECT_FALSE(fs::exists(b_worktree() / "big.bin"));
  EXPECT_EQ(git({"status", "--porcelain"}, b_worktree()), "");

  ASSERT_NO_FATAL_FAILURE(grow_disk());
  const std::string a_tip = put(*a_, {{"a-role.md", "role 3\n"}});
  auto merged = sync_merge(*b_, "a-scout", ok(fetch()).at("a-scout"));
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->conflicts, std::vector<std::string>{});
  EXPECT_EQ(merged->applied, (std::vector<std::string>{"a-role.md", "big.bin"}));
  EXPECT_EQ(read(b_worktree() / "a-role.md"), "role 3\n");
  EXPECT_EQ(read(b_worktree() / "big.bin"), big);
  EXPECT_EQ(read(b_worktree() / "notes.md"), "b's notes\n");
  EXPECT_EQ(git({"status", "--porcelain"}, b_worktree()), "");
}

}  // namespace
}  // namespace kyt::context
