/*
 * Checks the notification store against a real database file in a temporary folder, with a new
 * store for each test. Most checks go through the store's own methods; where those would hide the
 * stored form, a test reads or damages the table with raw SQL through store.db(). Together they
 * pin the table text, id freshness, listing order, the guarded updates, the merge rules and the
 * handling of damaged rows.
 */
#include "kyt-store/notif_store.h"

#include <gtest/gtest.h>

#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

// The member order matters: store is opened from db_path, which is built from tmp, and destruction
// runs in reverse, so the store goes before its folder does.
class NotifStoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp{"kyt-notif-"};
  // Nothing here creates the "identity" folder, so opening the store also exercises the folder
  // creation in open_notifs_db.
  fs::path db_path = tmp / "identity" / "notifs.db";
  NotifStore store = open_or_die();

  NotifStore open_or_die() {
    auto s = open_notifs_db(db_path);
    if (!s) ADD_FAILURE() << s.error().message();
    return std::move(*s);
  }

  static NotifRow row(std::string id, std::uint64_t created, std::string subnet = "lab") {
    NotifRow r;
    r.notif_id = std::move(id);
    r.subnet = std::move(subnet);
    r.kind = "agent";
    r.from_id = "scout";
    r.body = "hello";
    r.created_ms = created;
    return r;
  }
};

TEST_F(NotifStoreTest, SchemaTextIsKeptExactly) {
  // SQLite drops IF NOT EXISTS from the text it keeps but preserves the spacing, hence the
  // slightly different first line expected below.
  auto s = store.db().prepare("SELECT sql FROM sqlite_master WHERE name = 'notifs'");
  ASSERT_TRUE(s && *s->step());
  EXPECT_EQ(*s->column_text(0),
            "CREATE TABLE notifs (\n"
            "                notif_id TEXT PRIMARY KEY,\n"
            "                subnet TEXT NOT NULL,\n"
            "                kind TEXT NOT NULL,\n"
            "                from_id TEXT NOT NULL,\n"
            "                body TEXT NOT NULL,\n"
            "                created_ms INTEGER NOT NULL,\n"
            "                dismissed INTEGER NOT NULL DEFAULT 0,\n"
            "                seen TEXT NOT NULL DEFAULT '[]',\n"
            "                last_surfaced_ms INTEGER NOT NULL DEFAULT 0\n"
            "            )");
}

// Each post advances the node's counter but takes a fresh number for its
// id, so a counter file that went back (restored, damaged and read as 0)
// mints no id a stored notification has.
TEST_F(NotifStoreTest, PostGivesOpenRowsWhoseIdsDoNotComeBackWithTheCounter) {
  const fs::path counter = tmp / "identity" / "epoch";
  auto epoch = EpochCounter::load(counter);
  auto a = store.post("ab12", epoch, "lab", "agent", "scout", "one");
  auto b = store.post("ab12", epoch, "lab", "consent", "kyt-update", "two");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(testing::read_file(counter), "2");
  std::vector<std::string> ids{a->notif_id, b->notif_id};
  // Counting on from 0 or 1 would reach 1 or 2 again, the steps the first two posts already used;
  // text that is no number must not stop a post either.
  for (const char* back : {"0", "1", "garbage"}) {
    testing::write_file(counter, back);
    auto again = EpochCounter::load(counter);
    auto c = store.post("ab12", again, "lab", "agent", "scout", back);
    ASSERT_TRUE(c) << back << ": " << c.error().message();
    ids.push_back(c->notif_id);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(ids[i].starts_with("ab12:")) << ids[i];
    // "ab12:" is five characters long, so a longer id has something after the colon.
    EXPECT_GT(ids[i].size(), 5u) << ids[i];
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }
  auto all = store.list_for_subnet("lab");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), ids.size());
  auto got = store.get(a->notif_id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, *a);
  EXPECT_FALSE((*got)->dismissed);
  EXPECT_TRUE((*got)->seen.empty());
  EXPECT_EQ((*got)->last_surfaced_ms, 0u);
  // Read raw because seen_set_from_json also turns broken text into an empty set, which would hide
  // a wrong stored value.
  auto raw = store.db().prepare("SELECT seen, dismissed FROM notifs WHERE notif_id = ?1");
  ASSERT_TRUE(raw && raw->bind(1, b->notif_id) && *raw->step());
  EXPECT_EQ(*raw->column_text(0), "[]");
  EXPECT_EQ(*raw->column_int(1), 0);
}

TEST_F(NotifStoreTest, ListingOrderAndOpenRows) {
  // "b" goes in before "a" with the same time, so insertion order cannot pass for the id
  // tie-break. "z" has the earliest time and would lead the list if the subnet filter were lost.
  ASSERT_TRUE(store.insert(row("b", 5)));
  ASSERT_TRUE(store.insert(row("a", 5)));
  ASSERT_TRUE(store.insert(row("c", 1)));
  ASSERT_TRUE(store.insert(row("z", 0, "other")));
  EXPECT_FALSE(store.insert(row("a", 9)));  // existing id
  ASSERT_EQ(store.dismiss("b"), true);
  auto ids = [](const std::vector<NotifRow>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.notif_id);
    return out;
  };
  EXPECT_EQ(ids(*store.list_for_subnet("lab")), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(ids(*store.list_open_for_subnet("lab")), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(store.list_for_subnet("empty")->empty());
}

TEST_F(NotifStoreTest, GuardedUpdates) {
  ASSERT_TRUE(store.insert(row("n", 1)));
  EXPECT_EQ(store.dismiss("n"), true);
  EXPECT_EQ(store.dismiss("n"), false);
  EXPECT_EQ(store.dismiss("missing"), false);
  EXPECT_EQ(store.mark_surfaced("n", 100), true);
  EXPECT_EQ(store.mark_surfaced("n", 100), false);
  EXPECT_EQ(store.mark_surfaced("n", 50), false);
  EXPECT_EQ((*store.get("n"))->last_surfaced_ms, 100u);
  EXPECT_EQ(store.add_seen("n", "b"), true);
  EXPECT_EQ(store.add_seen("n", "a"), true);
  EXPECT_EQ(store.add_seen("n", "b"), false);
  // No row to change, yet the transaction must still end.
  EXPECT_EQ(store.add_seen("missing", "a"), false);
  auto raw = store.db().prepare("SELECT seen FROM notifs WHERE notif_id = 'n'");
  ASSERT_TRUE(raw && *raw->step());
  // "b" was added before "a"; the stored text is in ascending order all the same.
  EXPECT_EQ(*raw->column_text(0), R"(["a","b"])");
  // Unsigned times survive the signed column bit for bit.
  NotifRow big = row("big", 18446744073709551615ull);
  // This is 2^63, one above the largest signed 64-bit value, so it is stored as a negative number
  // and must come back unchanged.
  big.last_surfaced_ms = 9223372036854775808ull;
  ASSERT_TRUE(store.insert(big));
  EXPECT_EQ(**store.get("big"), big);
}

TEST_F(NotifStoreTest, MergeOnlyGrows) {
  NotifRow incoming = row("m", 7);
  incoming.dismissed = true;
  incoming.seen = {"x"};
  incoming.last_surfaced_ms = 3;
  EXPECT_EQ(store.merge(incoming), MergeOutcome::Inserted);
  EXPECT_EQ(**store.get("m"), incoming);
  EXPECT_EQ(store.merge(incoming), MergeOutcome::Unchanged);

  NotifRow other = row("m", 99);
  other.body = "changed";
  other.dismissed = false;  // never reopens
  other.seen = {"b"};
  other.last_surfaced_ms = 1;
  // Viewer "b" alone causes the update: the open flag and the time 1 against the stored 3 add
  // nothing.
  EXPECT_EQ(store.merge(other), MergeOutcome::Updated);
  NotifRow now = **store.get("m");
  EXPECT_TRUE(now.dismissed);
  EXPECT_EQ(now.seen, (std::set<std::string>{"b", "x"}));
  EXPECT_EQ(now.last_surfaced_ms, 3u);
  EXPECT_EQ(now.body, "hello");  // content fields never change
  EXPECT_EQ(now.created_ms, 7u);
  other.last_surfaced_ms = 9;
  // Now "b" is already stored, so the rise from 3 to 9 is what counts as the change.
  EXPECT_EQ(store.merge(other), MergeOutcome::Updated);
  EXPECT_EQ((*store.get("m"))->last_surfaced_ms, 9u);
}

TEST_F(NotifStoreTest, BrokenSeenTextReadsEmptyAndIsRepaired) {
  ASSERT_TRUE(store.insert(row("s", 1)));
  // Valid JSON, but an object where an array of strings is needed.
  ASSERT_TRUE(store.db().exec("UPDATE notifs SET seen = '{\"a\":1}' WHERE notif_id = 's'"));
  EXPECT_TRUE((*store.list_for_subnet("lab"))[0].seen.empty());
  // The broken text reads as no viewers, so "v" counts as new and the write replaces the text with
  // a proper array.
  EXPECT_EQ(store.add_seen("s", "v"), true);
  EXPECT_EQ((*store.get("s"))->seen, std::set<std::string>{"v"});
  EXPECT_EQ(seen_set_from_json(R"(["b","a","b"])"), (std::set<std::string>{"a", "b"}));
  // An element that is not a string empties the whole result.
  EXPECT_TRUE(seen_set_from_json("[1]").empty());
}

TEST_F(NotifStoreTest, RowOfWrongTypeIsLeftOutOfListings) {
  ASSERT_TRUE(store.insert(row("good", 1)));
  // An INTEGER column of an ordinary SQLite table keeps text that is not numeric as text, so this
  // insert succeeds and the fault shows only when the row is decoded.
  ASSERT_TRUE(store.db().exec(
      "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) VALUES "
      "('bad', 'lab', 'agent', 'x', 'y', 'not a number')"));
  auto rows = store.list_for_subnet("lab");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].notif_id, "good");
  EXPECT_FALSE(store.get("bad"));  // a single read reports it
}

}  // namespace
}  // namespace kyt::store
