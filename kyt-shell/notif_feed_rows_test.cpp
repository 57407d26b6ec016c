/*
 * Checks the feed's two directions against a real notification database in a temporary folder: the
 * exact bytes collected for a subnet, the outcome of each merged row, and the stop at the first
 * store failure. The fixture gives the merge tests a peer that is a member of s1 and revoked in
 * s2, so membership and sharing can be told apart.
 */
#include "kyt-shell/notif_feed_rows.h"

#include <gtest/gtest.h>

#include "kyt-shell/shell_test_support.h"
#include "test-support/temp_dir.h"

namespace kyt::shell {
namespace {

// Only the id, subnet, creation time and dismissed flag vary, so two calls with the same arguments
// give equal rows; the Unchanged case relies on that.
store::NotifRow notif(std::string id, std::string subnet, std::uint64_t created, bool dismissed = false) {
  return store::NotifRow{std::move(id), std::move(subnet), "note", "from", "body", created, dismissed, {}, 0};
}

class NotifFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_notifs_db(dir.path() / "notifs.db");
    ASSERT_TRUE(opened);
    notifs.emplace(std::move(*opened));
    roster.upsert_member("s1", "peer", "p", "m", std::nullopt, "", 1);
    roster.upsert_member("s2", "peer", "p", "m", std::nullopt, "", 1);
    // The tombstone follows the upsert, so the peer has a roster entry in s2 and still fails
    // is_member there.
    roster.add_tombstone("s2", "peer", "then");  // revoked in s2
  }
  kyt::testing::TempDir dir;
  std::optional<store::NotifStore> notifs;
  store::RosterStore roster;
};

TEST_F(NotifFeedTest, CollectWritesOneRecordLinePerRowInOrder) {
  // A subnet without rows gives an empty string, not an error.
  EXPECT_EQ(collect_notif_rows(*notifs, "s1"), "");
  // Inserted newest first, so the expected order of n:1 (10) before n:2 (20) comes from the sort
  // by time and not from insertion.
  ASSERT_TRUE(notifs->insert(notif("n:2", "s1", 20, true)));
  ASSERT_TRUE(notifs->insert(notif("n:1", "s1", 10)));
  ASSERT_TRUE(notifs->insert(notif("n:3", "other", 5)));
  auto bytes = collect_notif_rows(*notifs, "s1");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes,
            R"({"kind":"row","row":{"notif_id":"n:1","subnet":"s1","kind":"note","from_id":"from","body":"body",)"
            R"("created_ms":10,"dismissed":false,"seen":[],"last_surfaced_ms":0}})"
            "\n"
            R"({"kind":"row","row":{"notif_id":"n:2","subnet":"s1","kind":"note","from_id":"from","body":"body",)"
            R"("created_ms":20,"dismissed":true,"seen":[],"last_surfaced_ms":0}})"
            "\n");
}

TEST_F(NotifFeedTest, MergeOutcomesPerRow) {
  ASSERT_TRUE(notifs->insert(notif("n:same", "s1", 1)));
  ASSERT_TRUE(notifs->insert(notif("n:upd", "s1", 2)));
  ASSERT_TRUE(notifs->insert(notif("n:foreign", "s3", 3)));  // a subnet the peer does not share
  const std::vector<store::NotifRow> rows = {
      notif("n:new", "s1", 4),        notif("n:upd", "s1", 2, true), notif("n:same", "s1", 1),
      notif("n:x", "s9", 5),          notif("n:rev", "s2", 6),       notif("n:foreign", "s1", 3, true),
  };
  auto result = merge_notif_rows(rows, {"s1", "s2"}, "peer", roster, *notifs);
  EXPECT_EQ(result.failure, std::nullopt);
  using O = NotifRowOutcome;
  EXPECT_EQ(result.outcomes, (std::vector<O>{O::Inserted, O::Updated, O::Unchanged, O::NotShared, O::NotMember,
                                             O::NotShared}));
  // The row claiming another subnet's id dismissed nothing there.
  EXPECT_FALSE(notifs->get("n:foreign")->value().dismissed);
  // The outer arrow opens the lookup result; the inner optional is empty because the NotMember row
  // was never written.
  EXPECT_EQ(notifs->get("n:rev")->has_value(), false);
  EXPECT_TRUE(notifs->get("n:upd")->value().dismissed);

  // With nothing shared, even n:rev turns from NotMember into NotShared, since sharing is tested
  // first.
  EXPECT_EQ(merge_notif_rows(rows, {}, "peer", roster, *notifs).outcomes, std::vector<O>(rows.size(), O::NotShared));
}

TEST_F(NotifFeedTest, AFailedMergeStopsTheScan) {
  // Without its table the store fails on n:a, the first row, so n:b is not reached and no outcome
  // is recorded.
  ASSERT_TRUE(notifs->db().exec("DROP TABLE notifs"));
  auto result = merge_notif_rows({notif("n:a", "s1", 1), notif("n:b", "s1", 2)}, {"s1"}, "peer", roster, *notifs);
  EXPECT_TRUE(result.outcomes.empty());
  ASSERT_TRUE(result.failure);
  EXPECT_TRUE(result.failure->starts_with("notif join n:a: ")) << *result.failure;
}

}  // namespace
}  // namespace kyt::shell
