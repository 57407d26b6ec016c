#include "kyt-store/sqlite_db.h"

#include <gtest/gtest.h>

#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

using std::chrono::milliseconds;

TEST(BusyTimeout, FromVariableText) {
  struct Case {
    std::optional<std::string_view> value;
    milliseconds want;
  };
  const Case cases[] = {
      {std::nullopt, milliseconds(5000)},
      {"250", milliseconds(250)},
      {"+250", milliseconds(250)},
      {"1500", milliseconds(1500)},
      {"0", milliseconds(5000)},
      {"-1", milliseconds(5000)},
      {" 250", milliseconds(5000)},
      {"250 ", milliseconds(5000)},
      {"+", milliseconds(5000)},
      {"", milliseconds(5000)},
      {"99999999999999999999", milliseconds(5000)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(busy_timeout_from_text(c.value), c.want) << (c.value ? *c.value : "<unset>");
}

TEST(OpenStoreDb, SwitchesToWalAtOnce) {
  testing::TempDir tmp;
  auto db = Database::open(tmp / "a.db");
  ASSERT_TRUE(db);
  int sleeps = 0;
  ASSERT_TRUE(open_store_db(*db, [&](milliseconds) { ++sleeps; }));
  EXPECT_EQ(sleeps, 0);
  auto s = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(s && *s->step());
  EXPECT_EQ(*s->column_text(0), "wal");
}

TEST(OpenStoreDb, PersistentBusyGivesUpAfter200AttemptsWithoutFailing) {
  testing::TempDir tmp;
  testing::ScopedEnv env(testing::EnvOverrides{{"KYT_REGISTRY_BUSY_TIMEOUT_MS", "1"}});
  // Another connection holds an exclusive lock on a rollback-journal file.
  auto holder = Database::open(tmp / "b.db");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"));
  auto db = Database::open(tmp / "b.db");
  ASSERT_TRUE(db);
  std::vector<milliseconds> slept;
  ASSERT_TRUE(open_store_db(*db, [&](milliseconds d) { slept.push_back(d); }));
  ASSERT_EQ(slept.size(), 200u);
  EXPECT_EQ(slept[0], milliseconds(5));
  EXPECT_EQ(slept[9], milliseconds(14));
  EXPECT_EQ(slept[10], milliseconds(5));
  milliseconds total{0};
  for (auto d : slept) total += d;
  EXPECT_EQ(total, milliseconds(1900));
}

TEST(Statement, StrictColumnTypes) {
  testing::TempDir tmp;
  auto db = Database::open(tmp / "c.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (a, b); INSERT INTO t VALUES ('text', NULL)"));
  auto s = db->prepare("SELECT a, b FROM t");
  ASSERT_TRUE(s && *s->step());
  EXPECT_FALSE(s->column_int(0));
  EXPECT_EQ(s->column_int(0).error().code, StoreErrc::Conversion);
  EXPECT_EQ(*s->column_text(0), "text");
  EXPECT_FALSE(s->column_text(1));
  EXPECT_EQ(*s->column_opt_text(1), std::nullopt);

  // An empty view without storage still binds the empty text, not NULL.
  auto q = db->prepare("SELECT typeof(?1)");
  ASSERT_TRUE(q && q->bind(1, std::string_view{}) && *q->step());
  EXPECT_EQ(*q->column_text(0), "text");
}

}  // namespace
}  // namespace kyt::store
