/*
 * Stores notifications as rows of one SQLite table and merges copies of a row so that dismissal,
 * viewers and surfaced time move only forward. Reads select kColumns and decode through
 * read_notif_row, so the column list and the decoder must change together. dismiss and
 * mark_surfaced guard themselves in the WHERE clause and learn from db_.changes() whether a row
 * moved. add_seen and merge must read before they write, so they hold a BEGIN IMMEDIATE
 * transaction around get and the write; get and insert open no transaction of their own, which
 * lets them run inside it.
 */
#include "kyt-store/notif_store.h"

#include <fmt/format.h>

#include "kyt-json/json_codec.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/fresh_number.h"
#include "kyt-store/time_texts.h"

namespace kyt::store {
namespace {

// SQLite keeps this text, spacing included, in sqlite_master, and a test compares it there. IF NOT
// EXISTS leaves a table that is already there untouched, so a column added here would not reach
// existing database files.
constexpr const char* kNotifCreateTable =
    "CREATE TABLE IF NOT EXISTS notifs (\n"
    "                notif_id TEXT PRIMARY KEY,\n"
    "                subnet TEXT NOT NULL,\n"
    "                kind TEXT NOT NULL,\n"
    "                from_id TEXT NOT NULL,\n"
    "                body TEXT NOT NULL,\n"
    "                created_ms INTEGER NOT NULL,\n"
    "                dismissed INTEGER NOT NULL DEFAULT 0,\n"
    "                seen TEXT NOT NULL DEFAULT '[]',\n"
    "                last_surfaced_ms INTEGER NOT NULL DEFAULT 0\n"
    "            )";

// Decoding goes by position: this order must match the type list and the names in read_notif_row.
constexpr std::string_view kColumns =
    "notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms";

constexpr std::string_view kNotifInsert =
    "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms,\n"
    "                                 dismissed, seen, last_surfaced_ms)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Sets just the three mergeable columns; subnet, kind, sender, body and creation time stay as
// first inserted.
constexpr std::string_view kMergeUpdate =
    "UPDATE notifs SET dismissed = ?2, seen = ?3, last_surfaced_ms = ?4\n"
    "                 WHERE notif_id = ?1";

// Unsigned times travel through SQLite's signed integers bit for bit.
std::int64_t to_sql(std::uint64_t v) { return static_cast<std::int64_t>(v); }
// The conversion wraps modulo 2^64, so a stored -1 reads back as 18446744073709551615.
std::uint64_t from_sql(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// A column of the wrong type fails the whole row. get passes that error on, while the listings
// leave the row out.
StoreResult<NotifRow> read_notif_row(const Statement& s) {
  using Text = std::string;
  auto read = s.columns<Text, Text, Text, Text, Text, std::int64_t, std::int64_t, Text, std::int64_t>();
  if (!read) return std::unexpected(read.error());
  auto& [notif_id, subnet, kind, from_id, body, created, dismissed, seen, surfaced] = *read;
  NotifRow row;
  row.notif_id = std::move(notif_id);
  row.subnet = std::move(subnet);
  row.kind = std::move(kind);
  row.from_id = std::move(from_id);
  row.body = std::move(body);
  row.created_ms = from_sql(created);
  row.dismissed = dismissed != 0;
  // Damaged seen text does not fail the row; it reads as a row nobody has seen.
  row.seen = seen_set_from_json(seen);
  row.last_surfaced_ms = from_sql(surfaced);
  return row;
}

// Runs ROLLBACK after a failure inside BEGIN IMMEDIATE; a failing ROLLBACK
// replaces the earlier error.
StoreError rolled_back(Database& db, StoreError earlier) {
  if (auto r = db.exec("ROLLBACK"); !r) return r.error();
  return earlier;
}

}  // namespace

std::string seen_set_to_json(const std::set<std::string>& seen) { return json::to_string(seen); }

std::set<std::string> seen_set_from_json(std::string_view text) {
  auto set = json::from_str<std::set<std::string>>(text);
  // The empty fallback costs the viewers recorded in unreadable text: the next add_seen writes
  // back an array holding just the new viewer.
  return set ? std::move(*set) : std::set<std::string>{};
}

StoreResult<NotifStore> open_notifs_db(const std::filesystem::path& path) {
  // A bare file name has no parent path, so there is no folder to create.
  if (path.has_parent_path()) {
    if (auto r = create_dir_all(path.parent_path()); !r) return std::unexpected(r.error());
  }
  auto db = open_shared_db(path, [](Database& db) { return db.exec(kNotifCreateTable); });
  if (!db) return std::unexpected(db.error());
  return NotifStore(std::move(*db));
}

StoreResult<NotifStore> NotifStore::open() { return open_notifs_db(notifs_db_path()); }

StoreResult<void> NotifStore::insert(const NotifRow& row) {
  auto s = db_.prepare(kNotifInsert);
  if (!s) return std::unexpected(s.error());
  // b holds the first bind error; once it is set the later binds are skipped and the statement is
  // not run.
  StoreResult<void> b = s->bind(1, row.notif_id);
  if (b) b = s->bind(2, row.subnet);
  if (b) b = s->bind(3, row.kind);
  if (b) b = s->bind(4, row.from_id);
  if (b) b = s->bind(5, row.body);
  if (b) b = s->bind(6, to_sql(row.created_ms));
  // Stored as exactly 0 or 1, because the open listing and dismiss test for dismissed = 0.
  if (b) b = s->bind(7, std::int64_t{row.dismissed ? 1 : 0});
  if (b) b = s->bind(8, seen_set_to_json(row.seen));
  if (b) b = s->bind(9, to_sql(row.last_surfaced_ms));
  if (!b) return b;
  return s->run();
}

StoreResult<std::optional<NotifRow>> NotifStore::get(std::string_view notif_id) {
  auto s = db_.prepare(fmt::format("SELECT {} FROM notifs WHERE notif_id = ?1", kColumns));
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind(1, notif_id); !b) return std::unexpected(b.error());
  return first_row(*s, read_notif_row);
}

// `where` becomes part of the SQL text, so it must be fixed text from this class, never caller
// input. It has to use ?1 for the subnet and may carry an ORDER BY.
StoreResult<std::vector<NotifRow>> NotifStore::list_where(std::string_view where,
                                                          std::string_view subnet) {
  auto s = db_.prepare(fmt::format("SELECT {} FROM notifs WHERE {}", kColumns, where));
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind(1, subnet); !b) return std::unexpected(b.error());
  return collect_rows(*s, BadRow::Skip, StepFailure::EndList, read_notif_row);
}

StoreResult<std::vector<NotifRow>> NotifStore::list_open_for_subnet(std::string_view subnet) {
  // The id breaks ties: rows "b" and "a" both created at 5 list as "a", "b", whatever order they
  // were inserted in.
  return list_where("subnet = ?1 AND dismissed = 0 ORDER BY created_ms ASC, notif_id ASC", subnet);
}

StoreResult<std::vector<NotifRow>> NotifStore::list_for_subnet(std::string_view subnet) {
  return list_where("subnet = ?1 ORDER BY created_ms ASC, notif_id ASC", subnet);
}

StoreResult<bool> NotifStore::dismiss(std::string_view notif_id) {
  // Without the dismissed = 0 guard a repeated dismissal would still count as a change. An unknown
  // id and an already dismissed row both give false.
  auto s = db_.prepare("UPDATE notifs SET dismissed = 1 WHERE notif_id = ?1 AND dismissed = 0");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind(1, notif_id); !b) return std::unexpected(b.error());
  if (auto r = s->run(); !r) return std::unexpected(r.error());
  return db_.changes() > 0;
}

StoreResult<bool> NotifStore::mark_surfaced(std::string_view notif_id, std::uint64_t now_ms) {
  // The strict comparison keeps the time from going back: with 100 stored, a call with 100 or 50
  // matches no row and returns false.
  auto s = db_.prepare(
      "UPDATE notifs SET last_surfaced_ms = ?2 WHERE notif_id = ?1 AND last_surfaced_ms < ?2");
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind(1, notif_id); !b) return std::unexpected(b.error());
  if (auto b = s->bind(2, to_sql(now_ms)); !b) return std::unexpected(b.error());
  if (auto r = s->run(); !r) return std::unexpected(r.error());
  return db_.changes() > 0;
}

StoreResult<bool> NotifStore::add_seen(std::string_view notif_id, std::string_view viewer) {
  // Takes the write lock before the read. Otherwise two connections could read the same set, each
  // add its own viewer, and the later write would drop the earlier one. SQLite refuses a BEGIN
  // inside an open transaction, so the caller must not hold one.
  if (auto r = db_.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto current = get(notif_id);
  if (!current) return std::unexpected(rolled_back(db_, current.error()));
  bool added = false;
  // An unknown id writes nothing but still goes on to COMMIT, which ends the transaction and
  // releases the lock.
  if (*current) {
    NotifRow& row = **current;
    if (row.seen.insert(std::string(viewer)).second) {
      auto s = db_.prepare("UPDATE notifs SET seen = ?2 WHERE notif_id = ?1");
      // step carries the first failure of prepare, bind or run, so a single exit below does the
      // rollback.
      StoreResult<void> step = s ? StoreResult<void>{} : std::unexpected(s.error());
      if (step) step = s->bind(1, notif_id);
      if (step) step = s->bind(2, seen_set_to_json(row.seen));
      if (step) step = s->run();
      if (!step) return std::unexpected(rolled_back(db_, step.error()));
      added = true;
    }
  }
  if (auto c = db_.exec("COMMIT"); !c) {
    (void)db_.exec("ROLLBACK");  // never leave the caller's connection inside a transaction
    return std::unexpected(c.error());
  }
  return added;
}

StoreResult<MergeOutcome> NotifStore::merge(const NotifRow& incoming) {
  // The lock covers both the lookup and the write, so no other connection can insert or change
  // this id in between.
  if (auto r = db_.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto stored = get(incoming.notif_id);
  if (!stored) return std::unexpected(rolled_back(db_, stored.error()));
  MergeOutcome outcome = MergeOutcome::Unchanged;
  // An id not held yet is taken whole, with the dismissal, viewers and surfaced time it arrives
  // with.
  if (!*stored) {
    if (auto r = insert(incoming); !r) return std::unexpected(rolled_back(db_, r.error()));
    outcome = MergeOutcome::Inserted;
  } else {
    const NotifRow& have = **stored;
    // Or, union and maximum give the same result in whatever order copies arrive and however
    // often. Stored {dismissed, {x}, 3} merged with {open, {b}, 1} gives {dismissed, {b, x}, 3}.
    const bool dismissed = have.dismissed || incoming.dismissed;
    std::set<std::string> seen = have.seen;
    seen.insert(incoming.seen.begin(), incoming.seen.end());
    const std::uint64_t surfaced = std::max(have.last_surfaced_ms, incoming.last_surfaced_ms);
    // True only when the incoming row adds something. seen is already the union, so it differs
    // from have.seen just when a new viewer came in; a repeated copy therefore ends as Unchanged
    // without a write.
    const bool write = (incoming.dismissed && !have.dismissed) ||
                       have.last_surfaced_ms < incoming.last_surfaced_ms || seen != have.seen;
    if (write) {
      auto s = db_.prepare(kMergeUpdate);
      StoreResult<void> step = s ? StoreResult<void>{} : std::unexpected(s.error());
      if (step) step = s->bind(1, incoming.notif_id);
      if (step) step = s->bind(2, std::int64_t{dismissed ? 1 : 0});
      if (step) step = s->bind(3, seen_set_to_json(seen));
      if (step) step = s->bind(4, to_sql(surfaced));
      if (step) step = s->run();
      if (!step) return std::unexpected(rolled_back(db_, step.error()));
      outcome = MergeOutcome::Updated;
    }
  }
  if (auto c = db_.exec("COMMIT"); !c) {
    (void)db_.exec("ROLLBACK");  // never leave the caller's connection inside a transaction
    return std::unexpected(c.error());
  }
  return outcome;
}

StoreResult<NotifRow> NotifStore::post(std::string_view node, EpochCounter& epoch,
                                       std::string_view subnet, std::string_view kind,
                                       std::string_view from_id, std::string_view body) {
  // The counter moves on (a failure to store it is the error), but the id's
  // number is fresh: a counter file that went back would mint the id of a
  // notification stored here and on the peers already.
  if (auto moved = epoch.next(); !moved) return std::unexpected(moved.error());
  // The counter has already moved by now, so a failing insert does not take that step back.
  return post(node, fresh_id_number(), subnet, kind, from_id, body);
}

// The number must be unused for this node: node "ab12" with 7 makes "ab12:7", and a second such
// post fails on the primary key. The fields not set here keep NotifRow's defaults, so the row
// starts open, unseen and never surfaced.
StoreResult<NotifRow> NotifStore::post(std::string_view node, std::uint64_t number, std::string_view subnet,
                                       std::string_view kind, std::string_view from_id, std::string_view body) {
  NotifRow row;
  row.notif_id = fmt::format("{}:{}", node, number);
  row.subnet = subnet;
  row.kind = kind;
  row.from_id = from_id;
  row.body = body;
  row.created_ms = unix_millis_now();
  if (auto r = insert(row); !r) return std::unexpected(r.error());
  return row;
}

}  // namespace kyt::store
