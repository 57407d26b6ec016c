/*
 * Runs minting and sweeping against real folders under a temporary root. Tables give the counter
 * text or the child's situation, and each row begins by deleting root, so nothing carries over
 * from the row before. Results are checked both in the returned values and in what is left on
 * disk.
 */
#include "kyt-store/worker_ids.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kyt-store/perch_store.h"
#include "kyt-store/spool.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

class WorkerIdsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp{"kyt-workers-"};
  fs::path root = tmp / "ulkery";

  fs::path seq(std::string_view parent) { return root / std::string(parent) / "nested" / ".wseq"; }

  // A child perch of `parent` with the given record fields.
  fs::path child(const std::string& parent, const std::string& id, const std::string& state,
                 const std::string& started) {
    fs::path dir = root / parent / "nested" / id;
    fs::create_directories(dir);
    // EXPECT is needed here, since ASSERT returns without a value and this function has a result.
    EXPECT_TRUE(write_info_json(dir, InfoJson::new_record(id, started, 1, "", state)));
    return dir;
  }
};

TEST_F(WorkerIdsTest, MintingFromTheCounterFile) {
  struct Case {
    std::optional<std::string> before;
    std::string want_id;
    std::string want_file;
  };
  // Text that does not read as a number counts as 0, so the next id is w1. In the last row the
  // counter is at the largest 64-bit value, where it stays and is handed out again.
  const Case cases[] = {
      {std::nullopt, "scout-w1", "1"},
      {"41\n", "scout-w42", "42"},
      {" +7 ", "scout-w8", "8"},
      {"abc", "scout-w1", "1"},
      {"-3", "scout-w1", "1"},
      {"18446744073709551616", "scout-w1", "1"},  // beyond 64 bits reads as 0
      {"18446744073709551615", "scout-w18446744073709551615", "18446744073709551615"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    if (c.before) tmp.write("ulkery/scout/nested/.wseq", *c.before);
    auto id = next_worker_id(root, "scout");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, c.want_id);
    EXPECT_EQ(testing::read_file(seq("scout")), c.want_file);
  }
  EXPECT_TRUE(fs::exists(root / "scout" / "nested" / ".wseq.lock"));
}

// A worker can be a parent too: its whole id names a folder directly under root, with a counter of
// its own that starts at w1.
TEST_F(WorkerIdsTest, ChildParentsCountInTheirOwnFolder) {
  ASSERT_EQ(next_worker_id(root, "a-w1"), "a-w1-w1");
  EXPECT_TRUE(fs::exists(seq("a-w1")));
  EXPECT_EQ(next_worker_id(root, "a-w1"), "a-w1-w2");
}

TEST_F(WorkerIdsTest, ParentMustBeAnEndpointId) {
  EXPECT_FALSE(next_worker_id(root, "../escape"));
  EXPECT_FALSE(next_worker_id(root, ""));
  // This is where root / "../escape" would lead, so its absence shows that the refusal came before
  // any folder was made.
  EXPECT_FALSE(fs::exists(tmp / "escape"));
}

TEST_F(WorkerIdsTest, ClampMaxAge) {
  EXPECT_EQ(clamp_worker_max_age(0), 0u);
  EXPECT_EQ(clamp_worker_max_age(1), 3600u);
  EXPECT_EQ(clamp_worker_max_age(3600), 3600u);
  EXPECT_EQ(clamp_worker_max_age(3601), 3601u);
}

TEST_F(WorkerIdsTest, SweepRule) {
  const std::uint64_t now = 1'000'000;
  auto ago = [&](std::uint64_t s) { return std::to_string(now - s); };
  struct Case {
    const char* what;
    bool parent_live;
    std::uint64_t max_age;
    std::string started;
    bool ready;
    bool pending;
    bool removed;
  };
  // The rows for a dead parent and for the maximum age set both ready and pending, to show that
  // neither protects a child there. Ages 59 and 60, and 86400 and 86401, lie on the two sides of
  // the limits: 60 already goes, 86400 still stays.
  const Case cases[] = {
      {"live parent, idle worker, any age", true, 0, ago(5), false, false, true},
      {"live parent, ready worker", true, 0, ago(5), true, false, false},
      {"live parent, pending message", true, 0, ago(5), false, true, false},
      {"dead parent, 59 s old", false, 0, ago(59), true, true, false},
      {"dead parent, 60 s old", false, 0, ago(60), true, true, true},
      {"dead parent, started not a number", false, 0, "soon", true, true, true},
      {"dead parent, started in the future", false, 0, std::to_string(now + 100), true, true, false},
      {"max age passed", true, 86400, ago(86401), true, true, true},
      {"max age exactly", true, 86400, ago(86400), true, true, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    fs::path dir = child("scout", "scout-w1", "worker", c.started);
    if (c.ready) tmp.write("ulkery/scout/nested/scout-w1/ready", "");
    if (c.pending) {
      ASSERT_TRUE(Spool::enqueue_default(dir, "x", "waiting"));
    }
    auto removed = sweep_nested_children(root, "scout", c.parent_live, c.max_age, now);
    EXPECT_EQ(removed.size(), c.removed ? 1u : 0u) << c.what;
    EXPECT_EQ(fs::exists(dir), !c.removed) << c.what;
    // The size is tested again because a failed EXPECT does not stop the loop, and removed[0]
    // needs an element.
    if (c.removed && !removed.empty()) {
      EXPECT_EQ(removed[0], "scout-w1");
    }
  }
}

TEST_F(WorkerIdsTest, SweepLeavesOtherKindsAndUnreadableChildren) {
  const std::uint64_t now = 1'000'000;
  // The records start at second 1, far beyond the 60 seconds of grace, so it is the state, not the
  // age, that keeps the first two children.
  child("scout", "scout-psyche", "psyche", "1");
  child("scout", "scout-w2", "live_agent", "1");
  fs::create_directories(root / "scout" / "nested" / "scout-w3");  // no record
  child("scout", "scout-w4", "worker", "1");
  auto removed = sweep_nested_children(root, "scout", false, 0, now);
  EXPECT_EQ(removed, std::vector<std::string>{"scout-w4"});
  EXPECT_TRUE(fs::exists(root / "scout" / "nested" / "scout-psyche"));
  EXPECT_TRUE(fs::exists(root / "scout" / "nested" / "scout-w2"));
  EXPECT_TRUE(fs::exists(root / "scout" / "nested" / "scout-w3"));
  // A parent without a folder gives an empty list, not an error.
  EXPECT_TRUE(sweep_nested_children(root, "nobody", false, 0, now).empty());
}

}  // namespace
}  // namespace kyt::store
