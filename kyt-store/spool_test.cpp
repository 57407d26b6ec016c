/*
 * Runs the message spool against real SQLite files and checks which messages each kind of take
 * hands out, what stays behind, and when rows are dropped. The Spool calls receive just a folder
 * path, so what one call leaves for the next lives on disk, in spool.db and the .has-messages
 * marker beside it. States that enqueueing cannot produce, such as old schemas, past times and
 * refused inserts, are written with raw SQL between the calls. Row ids in a new spool start at 1
 * and follow enqueue order, and several expectations rely on that.
 */
#include "kyt-store/spool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "kyt-store/time_texts.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

// The fixture only computes the spool's path and does not create the folder, because some tests
// check when it first appears. `folder` is initialised from `tmp`, so `tmp` must stay declared
// first.
class SpoolTest : public ::testing::Test {
 protected:
  testing::TempDir tmp{"kyt-spool-"};
  fs::path folder = tmp / "ulkery" / "scout";

  // Runs one SQL statement on the spool file directly (for the fixtures the
  // spool's own writers never make: old schemas, expiry, broken inserts).
  void sql(const std::string& text) {
    // Opening also creates the folder and schema when they are missing, so this works as the first
    // call of a test. The ASSERTs return from this helper alone: the calling test records the
    // failure but carries on.
    auto db = open_spool(folder);
    ASSERT_TRUE(db) << db.error().message();
    auto r = db->exec(text.c_str());
    ASSERT_TRUE(r) << r.error().message();
  }

  std::vector<std::string> bodies(const std::vector<TakenMessage>& msgs) {
    std::vector<std::string> out;
    for (auto& m : msgs) out.push_back(m.body);
    return out;
  }

  // Enqueues one message per window: "d" default, "a" active_only, "i" idle_only.
  void enqueue_three_windows() {
    // The three rows get ids 1, 2 and 3 in the order d, a, i, and the expected lists in the tests
    // follow that order.
    ASSERT_TRUE(Spool::enqueue(folder, "x", "d", "default", "any", false));
    ASSERT_TRUE(Spool::enqueue(folder, "x", "a", "active_only", "any", false));
    ASSERT_TRUE(Spool::enqueue(folder, "x", "i", "idle_only", "any", false));
  }
};

// The column list of `messages` as PRAGMA table_info reports it.
std::vector<std::string> columns(Database& db) {
  std::vector<std::string> out;
  // Ordering by cid gives the columns in table order, so columns added later to an existing table
  // come last.
  auto s = db.prepare("SELECT name FROM pragma_table_info('messages') ORDER BY cid");
  while (s && *s->step()) out.push_back(*s->column_text(0));
  return out;
}

// Returns the CREATE text that SQLite keeps for the table, or an empty string when no such name
// exists. SQLite stores the text as it was written, so a change of spacing in the schema changes
// the result too.
std::string table_sql(Database& db, const char* table) {
  auto s = db.prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
  EXPECT_TRUE(s && s->bind(1, std::string_view(table)));
  if (!s || !*s->step()) return {};
  return *s->column_text(0);
}

TEST_F(SpoolTest, NewSpoolSchemaAndIdempotentReopen) {
  auto db = open_spool(folder);
  ASSERT_TRUE(db) << db.error().message();
  const std::vector<std::string> want = {"id",       "from_id",   "body",      "created_at",
                                         "ttl_seconds", "delivered", "deferred", "window",
                                         "channel",  "ephemeral", "taken_leg", "taken_sid",
                                         "taken_pid", "taken_at_ms", "delivered_at"};
  EXPECT_EQ(columns(*db), want);
  // ALTER TABLE ADD COLUMN splices the new column into the stored text just before the closing
  // parenthesis. That is why an added column follows the line break and indent that end the
  // original statement.
  EXPECT_EQ(table_sql(*db, "wan_seen"),
            "CREATE TABLE wan_seen (\n"
            "            op_id TEXT PRIMARY KEY,\n"
            "            at_ms INTEGER NOT NULL\n"
            "        , body_sha TEXT)");
  EXPECT_EQ(table_sql(*db, "messages"),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        , \"window\" TEXT NOT NULL DEFAULT 'default', channel TEXT NOT NULL DEFAULT 'any', "
            "ephemeral INTEGER NOT NULL DEFAULT 0, taken_leg TEXT, taken_sid TEXT, taken_pid "
            "INTEGER, taken_at_ms INTEGER, delivered_at INTEGER)");
  std::string before = table_sql(*db, "messages");
  // The second open runs on a complete schema while the first connection is still held. It must
  // add no column twice, so the stored text has to stay identical.
  auto again = open_spool(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(table_sql(*again, "messages"), before);
  auto mode = again->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(*mode->column_text(0), "wal");
  // The -wal file is there to inspect because `db` and `again` are still open; SQLite normally
  // removes it when the last connection closes. It takes its mode from the database file, so both
  // must show 0600.
  for (const char* f : {"spool.db", "spool.db-wal"})
    EXPECT_EQ(fs::status(folder / f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write) << f;
}

TEST_F(SpoolTest, OlderFileGainsColumnsAndRowsBecomePending) {
  // Opening a database through Database::open creates the file but no parent folders.
  fs::create_directories(folder);
  {
    // Database::open adds no spool schema, which leaves the file with just the old columns. The
    // enclosing block closes this connection before the spool opens the file itself.
    auto db = Database::open(folder / "spool.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'hello', 1)"));
  }
  // The row was written before a `delivered` column existed; the added column's default of 0 makes
  // it pending. Its ttl_seconds of 0 means no expiry, so a created_at of 1 does not age it out.
  EXPECT_EQ(Spool::pending_count(folder), 1);
  auto rows = Spool::pending_rows(folder);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (PendingRow{1, "old", "hello", 1}));
  // Old rows read as window default: the default-window take hands it out.
  auto taken = Spool::take_for_window(folder, false, std::nullopt);
  ASSERT_TRUE(taken);
  EXPECT_EQ(bodies(*taken), std::vector<std::string>{"hello"});
}

TEST_F(SpoolTest, EnqueueCreatesFolderMarkerAndDeferredFlag) {
  EXPECT_EQ(Spool::pending_count(folder), 0);  // creates folder and empty spool
  ASSERT_TRUE(Spool::enqueue_default(folder, "alice", "one"));
  EXPECT_TRUE(fs::exists(folder / ".has-messages"));
  EXPECT_EQ(fs::file_size(folder / ".has-messages"), 0u);
  ASSERT_TRUE(Spool::enqueue_active_only(folder, "alice", "two"));
  ASSERT_TRUE(Spool::enqueue(folder, "", "three", "idle_only", "any", true));
  auto db = open_spool(folder);
  // The name window is quoted because it is also an SQL keyword in SQLite.
  auto s = db->prepare(
      "SELECT deferred, \"window\", channel, ephemeral, ttl_seconds, delivered FROM messages "
      "ORDER BY id");
  std::vector<std::tuple<std::int64_t, std::string, std::string, std::int64_t>> got;
  while (*s->step()) {
    EXPECT_EQ(*s->column_int(4), 0);
    EXPECT_EQ(*s->column_int(5), 0);
    got.emplace_back(*s->column_int(0), *s->column_text(1), *s->column_text(2), *s->column_int(3));
  }
  using T = std::tuple<std::int64_t, std::string, std::string, std::int64_t>;
  // The deferred flag follows from the window: active_only stores 1, while default and idle_only
  // store 0. Takes that leave out deferred rows therefore still hand out idle_only ones.
  EXPECT_EQ(got, (std::vector<T>{{0, "default", "any", 0},
                                 {1, "active_only", "any", 0},
                                 {0, "idle_only", "any", 1}}));
  EXPECT_EQ(Spool::pending_count(folder), 3);
}

TEST_F(SpoolTest, FailedEnqueueIsAnErrorAndRaisesNoMarker) {
  // The trigger is stored in the database file, so it also refuses the inserts made by connections
  // opened later in this test.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = Spool::enqueue_default(folder, "a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StoreErrc::Sqlite);
  // The marker announces waiting messages, so it may be raised only once the insert has succeeded.
  EXPECT_FALSE(fs::exists(folder / ".has-messages"));
  // The op id and the message must be stored together or not at all. If the id survived a failed
  // insert, the sender's retry would be dropped as a duplicate and the message lost.
  auto remote = Spool::enqueue_remote(folder, "a", "b", "op-1");
  ASSERT_FALSE(remote);
  // The failed remote enqueue recorded nothing: the id is still new.
  EXPECT_EQ(Spool::seen_op(folder, "op-1", "a", "b"), false);

  // A folder path that is a file cannot hold a spool.
  tmp.write("blocked", "x");
  EXPECT_FALSE(Spool::enqueue_default(tmp / "blocked", "a", "b"));
}

TEST_F(SpoolTest, WindowsOfEachTake) {
  // `take` is a stored callable because each case must run against its own newly filled spool, not
  // while the table is being built.
  struct Case {
    const char* what;
    std::function<StoreResult<std::vector<std::string>>()> take;
    std::vector<std::string> want;
  };
  // These two adapters turn the different row types into plain lists of bodies and pass an error
  // through, so one loop can compare every case.
  auto msgs = [&](auto r) -> StoreResult<std::vector<std::string>> {
    if (!r) return std::unexpected(r.error());
    return bodies(*r);
  };
  auto rows = [&](auto r) -> StoreResult<std::vector<std::string>> {
    if (!r) return std::unexpected(r.error());
    std::vector<std::string> out;
    for (auto& row : *r) out.push_back(row.body);
    return out;
  };
  // "d" appears in every case. "a" needs an active window or a call that includes deferred rows.
  // "i" comes from the calls that do not choose by window: take_for_window leaves it out even when
  // idle.
  const Case cases[] = {
      {"take_pending", [&] { return msgs(Spool::take_pending(folder, std::nullopt)); }, {"d", "i"}},
      {"locked with deferred", [&] { return rows(Spool::take_pending_locked(folder, true, std::nullopt)); },
       {"d", "a", "i"}},
      {"locked without deferred", [&] { return rows(Spool::take_pending_locked(folder, false, std::nullopt)); },
       {"d", "i"}},
      {"window active", [&] { return msgs(Spool::take_for_window(folder, true, std::nullopt)); }, {"d", "a"}},
      {"window idle", [&] { return msgs(Spool::take_for_window(folder, false, std::nullopt)); }, {"d"}},
      {"pending_rows", [&] { return rows(Spool::pending_rows(folder)); }, {"d", "a", "i"}},
      {"drain with deferred", [&] { return rows(Spool::pending_for_drain(folder, true)); }, {"d", "a", "i"}},
      {"drain without deferred", [&] { return rows(Spool::pending_for_drain(folder, false)); }, {"d", "i"}},
  };
  for (const Case& c : cases) {
    // Taking changes the rows, so the spool is deleted and refilled for each case; otherwise a
    // case would see what the previous one left.
    fs::remove_all(folder);
    enqueue_three_windows();
    auto got = c.take();
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // take_first hands out every window, oldest first.
  fs::remove_all(folder);
  enqueue_three_windows();
  std::vector<std::string> firsts;
  // An error ends the loop through its condition and an empty spool through the break. An early
  // error therefore shows up as a short list in the comparison below.
  while (auto m = Spool::take_first(folder, std::nullopt)) {
    if (!*m) break;
    firsts.push_back((*m)->body);
  }
  EXPECT_EQ(firsts, (std::vector<std::string>{"d", "a", "i"}));
  // A second take of the same spool hands out nothing new.
  EXPECT_TRUE(Spool::take_pending(folder, std::nullopt)->empty());
}

TEST_F(SpoolTest, StampsAuditAndUndelivery) {
  ASSERT_TRUE(Spool::enqueue_default(folder, "alice", "one"));
  ASSERT_TRUE(Spool::enqueue_default(folder, "bob", "two"));
  auto audit = Spool::audit_rows(folder);
  ASSERT_TRUE(audit);
  // Before any take the row is undelivered and all of its taker fields are empty.
  EXPECT_EQ((*audit)[0], (SpoolAuditRow{1, "alice", false, {}, {}, {}, {}}));

  // One stamp is passed for the whole take, so both rows must carry the same pid and time. The
  // missing session id has to read back as absent, not as an empty text.
  TakerStamp stamp = TakerStamp::now(TakeLeg::HookPoll, std::nullopt, 4242);
  auto taken = Spool::take_pending(folder, stamp);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 2u);
  audit = Spool::audit_rows(folder);
  for (const auto& row : *audit) {
    EXPECT_TRUE(row.delivered);
    EXPECT_EQ(row.taken_leg, "hook-poll");
    EXPECT_EQ(row.taken_sid, std::nullopt);
    EXPECT_EQ(row.taken_pid, 4242u);
    EXPECT_EQ(row.taken_at_ms, static_cast<std::uint64_t>(stamp.taken_at_ms));
  }

  // A taken row keeps who took it, not its message; a take of nothing
  // leaves the stamps.
  auto db = open_spool(folder);
  ASSERT_TRUE(db);
  // The body column is NOT NULL, so a delivered message is blanked to an empty text and not to
  // NULL.
  auto s = db->prepare("SELECT COUNT(*) FROM messages WHERE body != ''");
  ASSERT_TRUE(s && *s->step());
  EXPECT_EQ(*s->column_int(0), 0);
  auto none = Spool::take_first_unstamped(folder);
  // The outer result says the call worked; the inner optional is empty because nothing was
  // pending.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  audit = Spool::audit_rows(folder);
  EXPECT_EQ((*audit)[0].taken_pid, 4242u);
}

TEST_F(SpoolTest, ExpiryIsSweptAndNotCounted) {
  ASSERT_TRUE(Spool::enqueue_default(folder, "a", "expired"));
  ASSERT_TRUE(Spool::enqueue_default(folder, "a", "fresh"));
  ASSERT_TRUE(Spool::enqueue_default(folder, "a", "forever"));
  const auto now = static_cast<std::int64_t>(unix_seconds_now());
  // With a lifetime of 60 seconds and an age of 61 the row is already expired, and a clock that
  // ticks on only makes it older.
  sql("UPDATE messages SET ttl_seconds = 60, created_at = " + std::to_string(now - 61) +
      " WHERE body = 'expired'");
  // Well inside its lifetime (a margin against the clock ticking on).
  sql("UPDATE messages SET ttl_seconds = 60, created_at = " + std::to_string(now - 30) +
      " WHERE body = 'fresh'");
  // A negative lifetime counts as no expiry, just like 0, so even a created_at of 1 keeps the row
  // alive.
  sql("UPDATE messages SET ttl_seconds = -5, created_at = 1 WHERE body = 'forever'");
  EXPECT_EQ(Spool::pending_count(folder), 2);  // counted out before any sweep
  // Counting and auditing delete nothing: the expired row is left out of the count of 2 but is
  // still among the 3 audited rows.
  EXPECT_EQ(Spool::audit_rows(folder)->size(), 3u);
  auto taken = Spool::take_pending(folder, std::nullopt);
  ASSERT_TRUE(taken);
  EXPECT_EQ(bodies(*taken), (std::vector<std::string>{"fresh", "forever"}));
  // The two rows just taken stay in the table as delivered.
  EXPECT_EQ(Spool::audit_rows(folder)->size(), 2u);  // the expired row is gone
}

TEST_F(SpoolTest, RemoteEnqueueDeduplicatesByOpIdAndMessage) {
  // Comparing with true checks both that the call succeeded and that the message was new.
  // EXPECT_TRUE on the result alone would also pass for a stored false.
  EXPECT_EQ(Spool::enqueue_remote(folder, "n1", "hi", "op-7"), true);
  // The marker is removed so that the next check can show that a duplicate does not raise it
  // again.
  fs::remove(folder / ".has-messages");
  EXPECT_EQ(Spool::enqueue_remote(folder, "n1", "hi", "op-7"), false);
  EXPECT_FALSE(fs::exists(folder / ".has-messages"));
  EXPECT_EQ(Spool::pending_count(folder), 1);
  EXPECT_EQ(Spool::seen_op(folder, "op-7", "n1", "hi"), true);
  EXPECT_EQ(Spool::seen_op(folder, "op-8", "n1", "hi"), false);
  // remember_op records an id without queueing a message, so the later enqueue_remote with the
  // same id and message is dropped.
  EXPECT_EQ(Spool::remember_op(folder, "op-8", "n1", "x"), true);
  EXPECT_EQ(Spool::remember_op(folder, "op-8", "n1", "x"), false);
  EXPECT_EQ(Spool::enqueue_remote(folder, "n1", "x", "op-8"), false);

  // A known id with another message (its sender's counter went back) is a
  // new message, and the id then stands for that one; the sender is part
  // of the message.
  EXPECT_EQ(Spool::seen_op(folder, "op-7", "n1", "other"), false);
  EXPECT_EQ(Spool::enqueue_remote(folder, "n1", "other", "op-7"), true);
  EXPECT_EQ(Spool::enqueue_remote(folder, "n1", "other", "op-7"), false);
  EXPECT_EQ(Spool::seen_op(folder, "op-7", "n2", "other"), false);
  // The two pending messages are "hi" and "other"; the "x" under op-8 was never queued.
  EXPECT_EQ(Spool::pending_count(folder), 2);

  // An id recorded before messages were told apart counts as any message.
  sql("INSERT INTO wan_seen (op_id, at_ms) VALUES ('op-old', " + std::to_string(unix_millis_now()) + ")");
  // The inserted row has no body_sha, and such an id matches whatever sender and body are asked
  // about. Its time is current, so it is still within the window of remembered ids.
  EXPECT_EQ(Spool::seen_op(folder, "op-old", "n1", "whatever"), true);
  EXPECT_EQ(Spool::enqueue_remote(folder, "n1", "whatever", "op-old"), false);
}

// Seen ids are forgotten once past the window that covers every retry, and
// delivered rows once past their keeping time; recent ones stay.
TEST_F(SpoolTest, SeenIdsAndDeliveredRowsAreBoundedByAge) {
  const auto now_ms = static_cast<std::int64_t>(unix_millis_now());
  ASSERT_TRUE(Spool::enqueue_remote(folder, "n1", "fresh", "op-fresh"));
  sql("INSERT INTO wan_seen (op_id, at_ms, body_sha) VALUES ('op-stale', " +
      std::to_string(now_ms - kSeenOpWindowMs - 1000) + ", 'x')");
  EXPECT_EQ(Spool::seen_op(folder, "op-stale", "n1", "x"), false);
  ASSERT_TRUE(Spool::remember_op(folder, "op-next", "n1", "y"));
  auto db = open_spool(folder);
  ASSERT_TRUE(db);
  auto ids = db->prepare("SELECT op_id FROM wan_seen ORDER BY op_id");
  std::vector<std::string> left;
  while (ids && *ids->step()) left.push_back(*ids->column_text(0));
  // The stale id must be gone from the table itself and not merely ignored by lookups, or the
  // table would grow without bound.
  EXPECT_EQ(left, (std::vector<std::string>{"op-fresh", "op-next"}));

  ASSERT_TRUE(Spool::enqueue_default(folder, "a", "old"));
  ASSERT_TRUE(Spool::enqueue_default(folder, "a", "pending"));
  // The ids are 1 for "fresh", 2 for "old" and 3 for "pending". Two single takes, oldest first,
  // deliver rows 1 and 2 and leave row 3 waiting.
  ASSERT_EQ(Spool::take_first_unstamped(folder)->value_or(TakenMessage{}).body, "fresh");
  ASSERT_EQ(Spool::take_first_unstamped(folder)->value_or(TakenMessage{}).body, "old");
  const auto now = static_cast<std::int64_t>(unix_seconds_now());
  // The row is chosen by id because its body was blanked when it was taken.
  sql("UPDATE messages SET delivered_at = " + std::to_string(now - kDeliveredKeptSeconds - 10) + " WHERE id = 2");
  // An older file's delivered row, with its message and no delivery time.
  sql("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'kept before', 1, 1)");
  auto pending = Spool::pending_rows(folder);  // sweeps
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].body, "pending");
  auto audit = Spool::audit_rows(folder);
  ASSERT_TRUE(audit);
  std::vector<std::int64_t> rows;
  for (const auto& r : *audit) rows.push_back(r.id);
  // Row 2 is past its keeping time and row 4 has no delivery time at all, so both are swept. Row 1
  // was delivered recently and row 3 is still pending.
  EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 3}));

  // Of the recent delivered rows only the newest kDeliveredKeptRows stay.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kDeliveredKeptRows + 5) +
      ") INSERT INTO messages (from_id, body, created_at, delivered, delivered_at) SELECT 'a', '', 1, 1, " +
      std::to_string(now) + " FROM n");
  // Before this sweep there are kDeliveredKeptRows + 6 delivered rows: the 5 extra ones inserted
  // above the limit, and row 1. The limit counts delivered rows only, so the pending row survives
  // beside them.
  ASSERT_TRUE(Spool::pending_rows(folder));
  audit = Spool::audit_rows(folder);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->size(), static_cast<std::size_t>(kDeliveredKeptRows) + 1);  // and the pending one
  // The audit lists rows by id. Row 1 was the oldest delivered row and fell to the limit, so
  // pending row 3 now comes first.
  EXPECT_FALSE(audit->front().delivered);
}

TEST_F(SpoolTest, MarkingAndPurge) {
  // An empty list neither opens nor creates the spool.
  ASSERT_TRUE(Spool::mark_delivered(folder, {}));
  EXPECT_FALSE(fs::exists(folder));

  // Rows 1 to 4 each test one condition of the purge: row 1 is not ephemeral, row 2 meets every
  // condition, row 3 is deferred and row 4 is about to be marked delivered.
  ASSERT_TRUE(Spool::enqueue(folder, "", "keep-plain", "default", "any", false));
  ASSERT_TRUE(Spool::enqueue(folder, "", "drop", "default", "any", true));
  ASSERT_TRUE(Spool::enqueue(folder, "", "keep-deferred", "active_only", "any", true));
  ASSERT_TRUE(Spool::enqueue(folder, "", "keep-delivered", "idle_only", "any", true));
  ASSERT_TRUE(Spool::mark_delivered(folder, {4, 99}));  // an unknown id is no error
  EXPECT_EQ(Spool::purge_ephemeral(folder), 1);
  std::vector<std::string> left;
  auto pending = Spool::pending_rows(folder);
  ASSERT_TRUE(pending);
  for (auto& r : *pending) left.push_back(r.body);
  EXPECT_EQ(left, (std::vector<std::string>{"keep-plain", "keep-deferred"}));
  // Rows 1, 3 and 4 remain; the delivered one is missing from the pending list but is still
  // audited.
  EXPECT_EQ(Spool::audit_rows(folder)->size(), 3u);
}

TEST_F(SpoolTest, MarkerFailureIsWarnedOncePerFolder) {
  fs::create_directories(folder / ".has-messages");  // a folder cannot be truncated
  ::testing::internal::CaptureStderr();
  // The enqueue still succeeds when the marker cannot be made, because the message is already
  // stored; the failure is only reported on stderr.
  EXPECT_TRUE(Spool::enqueue_default(folder, "a", "one"));
  EXPECT_TRUE(Spool::enqueue_default(folder, "a", "two"));
  std::string err = ::testing::internal::GetCapturedStderr();
  // A find result of 0 means that the output begins with this warning.
  EXPECT_EQ(err.find("SPOOL_SENTINEL_CREATE_FAIL:" + folder.string() +
                     ": .has-messages create failed (IsADirectory: "),
            0u)
      << err;
  // Searching from position 1 skips the first warning's own start, so any match would be a second
  // warning.
  EXPECT_EQ(err.find("SPOOL_SENTINEL_CREATE_FAIL", 1), std::string::npos) << err;
  EXPECT_EQ(Spool::pending_count(folder), 2);
}

TEST_F(SpoolTest, UnreadableRowsAreSkippedByListsAndFailTakeFirst) {
  ASSERT_TRUE(Spool::enqueue_default(folder, "a", "good"));
  // x'41' is a BLOB, and SQLite's TEXT affinity does not convert a BLOB to text. Reading the
  // sender with column_text therefore gives a conversion error.
  sql("INSERT INTO messages (from_id, body, created_at) VALUES (x'41', 'bad-sender', 1)");
  auto list = Spool::take_pending(folder, std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ(bodies(*list), std::vector<std::string>{"good"});
  EXPECT_EQ(Spool::pending_count(folder), 1);  // the unreadable row stays pending
  // With "good" taken, the unreadable row is the only one pending. The result must be an error: an
  // empty success would claim that the spool holds nothing.
  EXPECT_FALSE(Spool::take_first(folder, std::nullopt));
}

}  // namespace
}  // namespace kyt::store
