#include "kyt-store/sqlite_db.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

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

TEST(Statement, ColumnsReadInOrderAndFailAtTheFirstBadOne) {
  testing::TempDir tmp;
  auto db = Database::open(tmp / "t.db");
  ASSERT_TRUE(db);
  auto s = db->prepare("SELECT 7, 'x', NULL, 'y'");
  ASSERT_TRUE(s && *s->step());
  auto row = s->columns<std::int64_t, std::string, std::optional<std::int64_t>, std::optional<std::string>>();
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, std::make_tuple(std::int64_t{7}, std::string("x"), std::optional<std::int64_t>(),
                                  std::optional<std::string>("y")));
  auto bad = s->columns<std::string, std::int64_t>(1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), s->column_int(2).error().message());
}

// Rows 1, 2 and 4 read; row 3 holds text where an integer belongs; the
// step to row 5 fails (abs of the smallest integer overflows).
TEST(CollectRows, EachPolicyForARejectedRowAndAFailingStep) {
  testing::TempDir tmp;
  auto db = Database::open(tmp / "r.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (k INTEGER, v); "
                       "INSERT INTO t VALUES (1, 10), (2, 20), (3, 'x'), (4, 40), (5, -9223372036854775808)"));
  const auto read = [](const Statement& s) { return s.column_int(0); };
  struct Case {
    const char* sql;
    BadRow bad_row;
    StepFailure step_failure;
    std::optional<std::vector<std::int64_t>> want;  // none: the loop fails
  };
  const char* rejects = "SELECT CASE WHEN typeof(v) = 'text' THEN v ELSE v / 10 END FROM t WHERE k < 5 ORDER BY k";
  const char* fails = "SELECT abs(v) / 10 FROM t WHERE k != 3 ORDER BY rowid";
  const Case cases[] = {
      {rejects, BadRow::Skip, StepFailure::Fail, std::vector<std::int64_t>{1, 2, 4}},
      {rejects, BadRow::Fail, StepFailure::Fail, std::nullopt},
      {rejects, BadRow::Fail, StepFailure::EndList, std::nullopt},
      {fails, BadRow::Skip, StepFailure::Fail, std::nullopt},
      {fails, BadRow::Skip, StepFailure::EndList, std::vector<std::int64_t>{1, 2, 4}},
  };
  for (const Case& c : cases) {
    auto s = db->prepare(c.sql);
    ASSERT_TRUE(s);
    auto rows = collect_rows(*s, c.bad_row, c.step_failure, read);
    SCOPED_TRACE(c.sql);
    ASSERT_EQ(rows.has_value(), c.want.has_value());
    if (rows) {
      EXPECT_EQ(*rows, *c.want);
    }
  }
}

TEST(FirstRow, NoneWithoutRowsAndTheErrorOfARejectedRow) {
  testing::TempDir tmp;
  auto db = Database::open(tmp / "f.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v); INSERT INTO t VALUES (7), ('x')"));
  const auto read = [](const Statement& s) { return s.column_int(0); };
  auto first = db->prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first_row(*first, read), std::optional<std::int64_t>(7));
  auto none = db->prepare("SELECT v FROM t WHERE 0");
  ASSERT_TRUE(none);
  EXPECT_EQ(*first_row(*none, read), std::nullopt);
  auto bad = db->prepare("SELECT v FROM t WHERE typeof(v) = 'text'");
  ASSERT_TRUE(bad);
  auto rejected = first_row(*bad, read);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code, StoreErrc::Conversion);
}

// Count of rows in t, or -1.
std::int64_t row_count(Database& db) {
  auto s = db.prepare("SELECT count(*) FROM t");
  if (!s) return -1;
  auto row = s->step();
  if (!row || !*row) return -1;
  return s->column_int(0).value_or(-1);
}

// Opening a database again in this process must not drop the locks of a
// connection that is still open: without them another process closing the
// database takes itself for the last user, checkpoints and deletes the
// write-ahead log, and later commits here go to a deleted file.
TEST(OpenSharedDb, ReopeningKeepsTheLogOfAnOpenConnection) {
  testing::TempDir tmp;
  const std::filesystem::path file = tmp / "s.db";
  // Forked before this process touches the file, so the child starts with
  // no SQLite state of its own for it; it opens and closes it on a signal.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t kid = ::fork();
  if (kid == 0) {
    ::close(gate[1]);
    char c;
    (void)!::read(gate[0], &c, 1);
    bool ok = false;
    if (auto db = open_shared_db(file)) ok = row_count(*db) == 1;
    ::_exit(ok ? 0 : 1);
  }
  ::close(gate[0]);
  auto first = open_shared_db(file);
  bool setup = first && first->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  if (setup) setup = open_shared_db(file).has_value();  // opened and closed at once
  ::close(gate[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(setup);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(tmp / "s.db-wal"));

  auto second = open_shared_db(file);
  ASSERT_TRUE(second && second->exec("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(first->exec("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(row_count(*second), 3);
  first = Database();
  second = Database();
  auto again = open_shared_db(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(row_count(*again), 3);

  // The file was created private, with no temporary left beside it.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "s.db" || name == "s.db-wal" || name == "s.db-shm") << name;
  }
}

// A file name is a file name: "file:" and "?" are not read as a URI.
TEST(OpenSharedDb, NamesAreNeverUris) {
  testing::TempDir tmp;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  {
    auto db = open_shared_db("file:x.db?mode=memory");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER)"));
  }
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "file:x.db?mode=memory"));
}

// A file that is not a database is moved aside, named on standard error, and
// a fresh database takes its place; a good database is never touched.
TEST(OpenSharedDb, AFileThatIsNoDatabaseIsMovedAside) {
  testing::TempDir tmp;
  const std::filesystem::path file = tmp.write("s.db", "garbage that is not sqlite");
  ::testing::internal::CaptureStderr();
  {
    auto db = open_shared_db(file);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER)"));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    if (e.path().filename().string().starts_with("s.db.damaged-") && !e.path().string().ends_with("-wal"))
      aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u) << err;
  EXPECT_EQ(testing::read_file(aside[0]), "garbage that is not sqlite");
  EXPECT_EQ(err, "kyt: " + file.string() + " does not decode (file is not a database); moved aside to " +
                     aside[0].string() + "\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(open_shared_db(file));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Something other than a database file at its name is named for what it
// is, nothing is made at the far end of a link to nothing, and the file is
// left as it was.
TEST(OpenSharedDb, AFolderOrALinkToNothingIsNamed) {
  testing::TempDir tmp;
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string said;  // after "<file> "
  };
  const std::vector<Case> cases = {
      {"folder.db", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "is a folder, not a database file"},
      {"dangling.db", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(tmp / "gone.db", p); },
       "is a symbolic link to " + (tmp / "gone.db").string() + ", which does not exist"},
      {"far.db", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(tmp / "no" / "x.db", p); },
       "is a symbolic link to " + (tmp / "no" / "x.db").string() + ", which does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = tmp / c.name;
    c.make(file);
    for (const bool existing : {false, true}) {
      auto db = existing ? open_existing_db(file) : open_shared_db(file);
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().message(), file.string() + " " + c.said);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "gone.db"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "folder.db"));
}

}  // namespace
}  // namespace kyt::store
