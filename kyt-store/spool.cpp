/*
 * Stores messages in an SQLite file per folder, and counts, marks, purges and lists them.
 * Operations that query a folder go through open_spool, which brings the tables up to date first,
 * and then work on that one connection. Local and remote messages both end in insert, and the
 * marker file is raised only after the row is stored, so whoever follows the marker finds the row.
 * Remote messages first pass record_op in the same transaction, so a repeated operation id adds no
 * second row. Marking a row delivered empties its body but keeps the row for audit_rows. The set
 * of folders already warned about is shared across the process under a mutex.
 */
#include "kyt-store/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-proto/sha256.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/home_door.h"
#include "kyt-store/time_texts.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted row. The side tables refer to
// messages by msg_id without a foreign key, so a reused id would attach an old claim, origin or
// operation id to a new message. Columns missing here, such as "window" and channel, reach a new
// file through kAddColumns, just as they reach an old one.
constexpr const char* kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Columns added to files written before they existed: (name, definition).
constexpr std::pair<std::string_view, std::string_view> kAddColumns[] = {
    {"delivered", "delivered INTEGER NOT NULL DEFAULT 0"},
    {"deferred", "deferred INTEGER NOT NULL DEFAULT 0"},
    {"window", "\"window\" TEXT NOT NULL DEFAULT 'default'"},
    {"channel", "channel TEXT NOT NULL DEFAULT 'any'"},
    {"ephemeral", "ephemeral INTEGER NOT NULL DEFAULT 0"},
    {"taken_leg", "taken_leg TEXT"},
    {"taken_sid", "taken_sid TEXT"},
    {"taken_pid", "taken_pid INTEGER"},
    {"taken_at_ms", "taken_at_ms INTEGER"},
    {"delivered_at", "delivered_at INTEGER"},
};

// Columns added to wan_seen files written before they existed.
constexpr std::pair<std::string_view, std::string_view> kAddSeenColumns[] = {
    {"body_sha", "body_sha TEXT"},
};

// The process (id and start time) that is showing a pending row right now.
constexpr const char* kCreateClaims =
    "CREATE TABLE IF NOT EXISTS spool_claims (\n"
    "            msg_id INTEGER PRIMARY KEY,\n"
    "            pid INTEGER NOT NULL,\n"
    "            start INTEGER NOT NULL\n"
    "        )";

// The live connection a row's sender gave up on before storing the row.
constexpr const char* kCreateLiveRefs =
    "CREATE TABLE IF NOT EXISTS spool_live_refs (\n"
    "            msg_id INTEGER PRIMARY KEY,\n"
    "            ref TEXT NOT NULL\n"
    "        )";

// Live copies printed by a listener whose sender had given up on the
// connection (and so stores the message itself): the sender's store finds
// the mark and does not store a second copy.
constexpr const char* kCreateLivePrinted =
    "CREATE TABLE IF NOT EXISTS live_printed (\n"
    "            ref TEXT PRIMARY KEY,\n"
    "            at_ms INTEGER NOT NULL\n"
    "        )";

// Adds the columns of `columns` that `table` lacks.
template <std::size_t N>
StoreResult<void> add_missing_columns(Database& db, std::string_view table,
                                      const std::pair<std::string_view, std::string_view> (&columns)[N]) {
  // The transparent comparator std::less<> lets contains() below look up a string_view without
  // building a string.
  std::set<std::string, std::less<>> have;
  {
    // Table names and column definitions cannot be bound as parameters, so they are formatted into
    // the SQL text; callers must pass constants, never outside input. The enclosing block ends
    // this statement before any ALTER TABLE runs on the same connection.
    auto stmt = db.prepare(fmt::format("SELECT name FROM pragma_table_info('{}')", table));
    if (!stmt) return std::unexpected(stmt.error());
    auto names = collect_rows(*stmt, BadRow::Skip, StepFailure::Fail,
                              [](const Statement& s) { return s.column_text(0); });
    if (!names) return std::unexpected(names.error());
    have.insert(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
  }
  // SQLite accepts a NOT NULL column on an existing table only with a non-null default, so a new
  // entry in the column lists must have a DEFAULT or allow NULL. Existing rows then read as that
  // default or as NULL.
  for (const auto& [name, definition] : columns) {
    if (have.contains(name)) continue;
    // A concurrent opener may have added it meanwhile: a duplicate column
    // is expected and ignored.
    (void)db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", table, definition).c_str());
  }
  return {};
}

// The operation id a pending row goes to another machine under: minted at
// its first sending, so every later try (after a lost answer or a restart
// of the daemon) repeats it and the receiver keeps one copy.
constexpr const char* kCreateForwardOps =
    "CREATE TABLE IF NOT EXISTS spool_forward_ops (\n"
    "            msg_id INTEGER PRIMARY KEY,\n"
    "            op_id TEXT NOT NULL\n"
    "        )";

// The node that sent a pending row here, for a row another node sent.
constexpr const char* kCreateOrigins =
    "CREATE TABLE IF NOT EXISTS spool_origins (\n"
    "            msg_id INTEGER PRIMARY KEY,\n"
    "            node TEXT NOT NULL\n"
    "        )";

// The primary key on op_id is what makes INSERT OR IGNORE in record_op detect a known id. The
// body_sha column is added later by kAddSeenColumns and stays NULL in rows written before it
// existed.
constexpr const char* kCreateWanSeen =
    "CREATE TABLE IF NOT EXISTS wan_seen (\n"
    "            op_id TEXT PRIMARY KEY,\n"
    "            at_ms INTEGER NOT NULL\n"
    "        )";

// The columns left out take their defaults, so a new row starts undelivered and without a taker.
// "window" is quoted because WINDOW is an SQL keyword.
constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, \"window\", channel, "
    "ephemeral) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Delivered rows are pruned by age and number: an index keeps that cheap.
constexpr const char* kIndexDelivered = "CREATE INDEX IF NOT EXISTS messages_delivered ON messages (delivered, id)";
// The seen ids are pruned by age: an index keeps that cheap.
constexpr const char* kIndexWanSeenAge = "CREATE INDEX IF NOT EXISTS wan_seen_at ON wan_seen (at_ms)";

// What identifies a message's content in wan_seen: its sender and body,
// the sender's length first so that no two pairs read alike.
std::string message_fingerprint(std::string_view from_id, std::string_view body) {
  // Sender "ab" with body "c" hashes "2:abc", while sender "a" with body "bc" hashes "1:abc";
  // without the length both would hash the same text. Changing this format would make ids already
  // recorded look as if they came with another message.
  return proto::sha256_hex(fmt::format("{}:{}{}", from_id.size(), from_id, body));
}

// The error kind name the marker warning prints for an errno
// ("PermissionDenied", "NotFound", ...).
std::string_view error_kind_name(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EEXIST: return "AlreadyExists";
    case EROFS: return "ReadOnlyFilesystem";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOSPC: return "StorageFull";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    default: return "Other";
  }
}

// Guards both the pointer below and the set it points to, including the set's creation.
std::mutex warned_mutex;
// Leaving the set allocated means no destructor runs at exit, so a late warning from another
// thread or a static destructor still finds it usable.
std::set<fs::path>* warned_sentinel_folders = nullptr;  // created on first use, never freed

// A delivered row keeps who took it and when, not the message: nothing
// hands a delivered row out again.
constexpr std::string_view kMarkDelivered =
    "UPDATE messages SET delivered = 1, body = '', delivered_at = ?2 WHERE id = ?1";

// Runs `sql` once per id in a single transaction, so an error on one id undoes the earlier ones.
// The statement must take the id as ?1 and the time in Unix seconds as ?2. An id that matches no
// row is not an error, since an UPDATE of zero rows succeeds.
StoreResult<void> mark_all(const fs::path& folder, const std::vector<std::int64_t>& ids,
                           std::string_view sql) {
  // Returning before open_spool means an empty list does not even create the folder or the
  // database.
  if (ids.empty()) return {};
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  // Read once, so all rows of one call carry the same delivery time.
  const auto now = static_cast<std::int64_t>(unix_seconds_now());
  return with_immediate_transaction(*db, [&]() -> StoreResult<void> {
    auto stmt = db->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (std::int64_t id : ids) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
      // must come before the binds in each round.
      stmt->reset();
      if (auto b = stmt->bind(1, id); !b) return b;
      if (auto b = stmt->bind(2, now); !b) return b;
      if (auto r = stmt->run(); !r) return r;
    }
    return {};
  });
}

}  // namespace

// These texts are stored in the database and compared in SQL and in insert, so changing one would
// orphan rows already written. The switch has no default, which lets the compiler warn about an
// enumerator left out; the final return only covers a value outside the enum.
std::string_view delivery_window_text(DeliveryWindow w) {
  switch (w) {
    case DeliveryWindow::Default: return "default";
    case DeliveryWindow::ActiveOnly: return "active_only";
    case DeliveryWindow::IdleOnly: return "idle_only";
  }
  return "default";
}

std::string_view take_leg_text(TakeLeg leg) {
  switch (leg) {
    case TakeLeg::RelayBacklog: return "relay-backlog";
    case TakeLeg::HookPoll: return "hook-poll";
    case TakeLeg::IdleInject: return "idle-inject";
    case TakeLeg::Psyche: return "psyche";
    case TakeLeg::Forward: return "forward";
  }
  return "relay-backlog";
}

TakerStamp TakerStamp::now(TakeLeg leg, std::optional<std::string> session_id,
                           std::optional<std::uint32_t> pid) {
  TakerStamp s;
  s.leg = leg;
  s.session_id = std::move(session_id);
  s.pid = pid;
  s.taken_at_ms = static_cast<std::int64_t>(unix_millis_now());
  return s;
}

// The setup callback can run on a file that is new, old or already current: the CREATE statements
// use IF NOT EXISTS and add_missing_columns skips columns that are there. The first failing step
// ends the setup and its error is returned.
StoreResult<Database> open_spool(const fs::path& folder) {
  // The database is opened by its name, which the door looks at first (no
  // link in the way, nothing made where one leads).
  if (auto r = create_dir_all(folder); !r) return std::unexpected(r.error());
  return open_shared_db(folder / "spool.db", [](Database& db) -> StoreResult<void> {
    if (auto r = db.exec(kCreateMessages); !r) return r;
    // Must come before the index below, which names the delivered column: a file written before
    // that column existed would otherwise fail to build the index.
    if (auto r = add_missing_columns(db, "messages", kAddColumns); !r) return r;
    if (auto r = db.exec(kIndexDelivered); !r) return r;
    if (auto r = db.exec(kCreateWanSeen); !r) return r;
    if (auto r = add_missing_columns(db, "wan_seen", kAddSeenColumns); !r) return r;
    if (auto r = db.exec(kIndexWanSeenAge); !r) return r;
    if (auto r = db.exec(kCreateLivePrinted); !r) return r;
    if (auto r = db.exec(kCreateClaims); !r) return r;
    if (auto r = db.exec(kCreateForwardOps); !r) return r;
    if (auto r = db.exec(kCreateOrigins); !r) return r;
    return db.exec(kCreateLiveRefs);
  });
}

void raise_has_messages(const fs::path& folder) {
  const fs::path marker = folder / ".has-messages";
  // O_TRUNC makes an existing marker as good as a new one, so raising it again succeeds.
  // O_NOFOLLOW refuses a symbolic link at the marker's name instead of truncating the file it
  // points to.
  int fd = platform::open_made(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  // Saved at once, because the lock, the allocation and the formatting below may overwrite errno.
  const int err = errno;
  std::lock_guard lock(warned_mutex);
  if (!warned_sentinel_folders) warned_sentinel_folders = new std::set<fs::path>();
  // insert() reports false for a folder that is already in the set, which is how later failures
  // there stay silent. Paths are compared as written, so two spellings of one folder are warned
  // about separately.
  if (!warned_sentinel_folders->insert(folder).second) return;
  platform::write_stderr(fmt::format(
      "SPOOL_SENTINEL_CREATE_FAIL:{}: .has-messages create failed ({}: {}) — the drain-hint "
      "sentinel is stale; the spool row IS committed and delivery is unaffected, but a "
      "hint-driven listener may not see it (check read-only attrib / share-lock)\n",
      folder.string(), error_kind_name(err), platform::os_error_text(err)));
}

// Leaves both the transaction and the marker to the caller, so that enqueue_remote can combine it
// with other writes. The bind chain stops at the first failure and keeps that error.
StoreResult<std::int64_t> Spool::insert(Database& db, std::string_view from_id,
                                        std::string_view body, std::string_view window,
                                        std::string_view channel, bool ephemeral) {
  auto stmt = db.prepare(kInsert);
  if (!stmt) return std::unexpected(stmt.error());
  StoreResult<void> b = stmt->bind(1, from_id);
  if (b) b = stmt->bind(2, body);
  if (b) b = stmt->bind(3, static_cast<std::int64_t>(unix_seconds_now()));
  if (b) b = stmt->bind(4, std::int64_t{0});
  // The deferred flag follows from the window text alone: "active_only" gives 1, while "default",
  // "idle_only" or any other text gives 0. The queries that pick rows by deferred rely on this.
  if (b) b = stmt->bind(5, std::int64_t{window == "active_only" ? 1 : 0});
  if (b) b = stmt->bind(6, window);
  if (b) b = stmt->bind(7, channel);
  if (b) b = stmt->bind(8, std::int64_t{ephemeral ? 1 : 0});
  if (!b) return std::unexpected(b.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return db.changes();
}

StoreResult<void> Spool::enqueue(const fs::path& folder, std::string_view from_id,
                                 std::string_view body, std::string_view window,
                                 std::string_view channel, bool ephemeral) {
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  auto n = insert(*db, from_id, body, window, channel, ephemeral);
  if (!n) return std::unexpected(n.error());
  if (*n != 1) return std::unexpected(StoreError::make(StoreErrc::Sqlite, "spool insert stored no row"));
  // Comes last because a marker raised before the insert could send a listener to a spool that
  // does not hold the row yet. A marker that cannot be created does not fail the call, as the row
  // is already stored.
  raise_has_messages(folder);
  return {};
}

StoreResult<void> Spool::enqueue_default(const fs::path& folder, std::string_view from_id,
                                         std::string_view body) {
  return enqueue(folder, from_id, body, "default", "any", false);
}

StoreResult<void> Spool::enqueue_active_only(const fs::path& folder, std::string_view from_id,
                                             std::string_view body) {
  return enqueue(folder, from_id, body, "active_only", "any", false);
}

// Works in three steps: forget old ids, try to insert this one, and if it was known, check whether
// it came with another message. The steps need the caller's transaction, or another connection
// could change the row between them.
StoreResult<bool> Spool::record_op(Database& db, std::string_view op_id, std::string_view from_id,
                                   std::string_view body) {
  const auto at_ms = static_cast<std::int64_t>(unix_millis_now());
  const std::string print = message_fingerprint(from_id, body);
  {
    // Ids older than the window are past every retry: forgotten.
    auto old = db.prepare("DELETE FROM wan_seen WHERE at_ms < ?1");
    if (!old) return std::unexpected(old.error());
    // With the clock at 10,000,000 ms and a window of 3,600,000 ms, rows before 6,400,000 go and a
    // row at exactly 6,400,000 stays. seen_op uses the same boundary.
    if (auto b = old->bind(1, at_ms - kSeenOpWindowMs); !b) return std::unexpected(b.error());
    if (auto r = old->run(); !r) return std::unexpected(r.error());
  }
  auto insert_op = db.prepare("INSERT OR IGNORE INTO wan_seen (op_id, at_ms, body_sha) VALUES (?1, ?2, ?3)");
  if (!insert_op) return std::unexpected(insert_op.error());
  StoreResult<void> b = insert_op->bind(1, op_id);
  if (b) b = insert_op->bind(2, at_ms);
  if (b) b = insert_op->bind(3, print);
  if (!b) return std::unexpected(b.error());
  if (auto r = insert_op->run(); !r) return std::unexpected(r.error());
  // An ignored insert counts as zero changes, so a positive count means the id was not in the
  // table.
  if (db.changes() > 0) return true;
  // Known with another message: a sender whose ids came round again (its
  // counter restored from a backup). The id now stands for this message.
  // A row that names no message was written before messages were told
  // apart, and counts as this one.
  auto other = db.prepare(
      "UPDATE wan_seen SET at_ms = ?2, body_sha = ?3 WHERE op_id = ?1 AND body_sha IS NOT NULL AND body_sha != ?3");
  if (!other) return std::unexpected(other.error());
  b = other->bind(1, op_id);
  if (b) b = other->bind(2, at_ms);
  if (b) b = other->bind(3, print);
  if (!b) return std::unexpected(b.error());
  if (auto r = other->run(); !r) return std::unexpected(r.error());
  // Zero changes here means a true repeat, or a row without a fingerprint. Its at_ms is left
  // alone, so the window runs from the first recording and retries do not extend it.
  return db.changes() > 0;
}

StoreResult<bool> Spool::enqueue_remote(const fs::path& folder, std::string_view from_id,
                                        std::string_view body, std::string_view op_id) {
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  // Recording the id and storing the message must succeed or fail together. An id kept without its
  // row would make the sender's retry look like a repeat, and the message would be lost.
  auto inserted = with_immediate_transaction(*db, [&]() -> StoreResult<bool> {
    auto fresh = record_op(*db, op_id, from_id, body);
    // Passes on either the error or the false of a repeated id; in both cases no message is
    // inserted.
    if (!fresh || !*fresh) return fresh;
    auto n = insert(*db, from_id, body, "default", "any", false);
    if (!n) return std::unexpected(n.error());
    if (*n != 1) return std::unexpected(StoreError::make(StoreErrc::Sqlite, "spool insert stored no row"));
    // last_insert_rowid is read while the messages insert is still the latest one on this
    // connection. Moving another insert in between, such as record_op's, would tie the origin to
    // the wrong id.
    if (auto r = mark_origin(*db, db->last_insert_rowid(), origin_of_seen_key(op_id)); !r)
      return std::unexpected(r.error());
    return true;
  });
  // Raised only once the transaction has returned success, so the marker never announces a row
  // that was rolled back.
  if (inserted && *inserted) raise_has_messages(folder);
  return inserted;
}

// Records the id without storing a message or raising the marker; a later enqueue_remote with the
// same id and message then returns false.
StoreResult<bool> Spool::remember_op(const fs::path& folder, std::string_view op_id, std::string_view from_id,
                                     std::string_view body) {
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  return with_immediate_transaction(*db, [&] { return record_op(*db, op_id, from_id, body); });
}

StoreResult<bool> Spool::seen_op(const fs::path& folder, std::string_view op_id, std::string_view from_id,
                                 std::string_view body) {
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  // The age test is needed because old ids are deleted only when record_op runs, so a quiet spool
  // can still hold expired ones. A NULL fingerprint counts as a match, in line with record_op.
  auto stmt = db->prepare(
      "SELECT COUNT(*) FROM wan_seen WHERE op_id = ?1 AND at_ms >= ?2 AND (body_sha IS NULL OR body_sha = ?3)");
  if (!stmt) return std::unexpected(stmt.error());
  StoreResult<void> b = stmt->bind(1, op_id);
  if (b) b = stmt->bind(2, static_cast<std::int64_t>(unix_millis_now()) - kSeenOpWindowMs);
  if (b) b = stmt->bind(3, message_fingerprint(from_id, body));
  if (!b) return std::unexpected(b.error());
  auto n = first_row(*stmt, [](const Statement& s) { return s.column_int(0); });
  if (!n) return std::unexpected(n.error());
  // The result holds an optional, so the first test asks whether a row came back and the second
  // reads its count.
  return *n && **n > 0;
}

// Cuts at the first slash: "n1/42" gives "n1", while "42" and "/42" both give an empty view. The
// result points into seen_key and must not outlive the text behind it.
std::string_view origin_of_seen_key(std::string_view seen_key) {
  const std::size_t slash = seen_key.find('/');
  return slash == std::string_view::npos ? std::string_view() : seen_key.substr(0, slash);
}

// Marking the same row again replaces its node, while an empty origin leaves an earlier mark as it
// was.
StoreResult<void> mark_origin(Database& db, std::int64_t id, std::string_view origin_node) {
  if (origin_node.empty()) return {};
  auto stmt = db.prepare("INSERT OR REPLACE INTO spool_origins (msg_id, node) VALUES (?1, ?2)");
  if (!stmt) return std::unexpected(stmt.error());
  StoreResult<void> b = stmt->bind(1, id);
  if (b) b = stmt->bind(2, origin_node);
  if (!b) return b;
  return stmt->run();
}

StoreResult<std::int64_t> Spool::forwardable_count(const fs::path& folder) {
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  // A row with created_at 1000 and ttl 60 still counts at 1060 and stops counting at 1061; a ttl
  // of zero or less never runs out. Expired rows are only left out of the count here, not deleted.
  auto stmt = db->prepare(
      "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR created_at + "
      "ttl_seconds >= ?1)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, static_cast<std::int64_t>(unix_seconds_now())); !b) return std::unexpected(b.error());
  auto n = first_row(*stmt, [](const Statement& s) { return s.column_int(0); });
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

// Counts like forwardable_count but without the deferred test, so "active_only" rows are included
// and this number can be the larger one.
StoreResult<std::int64_t> Spool::pending_count(const fs::path& folder) {
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(
      "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
      "ttl_seconds >= ?1)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, static_cast<std::int64_t>(unix_seconds_now())); !b)
    return std::unexpected(b.error());
  auto n = first_row(*stmt, [](const Statement& s) { return s.column_int(0); });
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

// Sets no taker columns, so a row delivered only this way shows up in audit_rows without a leg,
// session or pid.
StoreResult<void> Spool::mark_delivered(const fs::path& folder,
                                        const std::vector<std::int64_t>& ids) {
  return mark_all(folder, ids, kMarkDelivered);
}

StoreResult<std::int64_t> Spool::purge_ephemeral(const fs::path& folder) {
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  // An ephemeral message with window "active_only" is deferred and therefore survives this purge.
  if (auto r = db->exec(
          "DELETE FROM messages WHERE delivered = 0 AND deferred = 0 AND ephemeral = 1");
      !r)
    return std::unexpected(r.error());
  // Refers to the latest DELETE on this connection, so no other write may come between the two
  // calls.
  return db->changes();
}

StoreResult<std::vector<SpoolAuditRow>> Spool::audit_rows(const fs::path& folder) {
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(
      "SELECT id, from_id, delivered, taken_leg, taken_sid, taken_pid, taken_at_ms FROM messages "
      "ORDER BY id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  // The two policies differ: a row that cannot be read as the listed types is skipped, but a
  // failure while stepping through the result fails the whole call, so a list cut short is not
  // returned as complete.
  return collect_rows(*stmt, BadRow::Skip, StepFailure::Fail, [](const Statement& s) -> StoreResult<SpoolAuditRow> {
    using OptText = std::optional<std::string>;
    using OptInt = std::optional<std::int64_t>;
    // The type list must follow the order of the SELECT columns. The taker columns are optional
    // because they stay NULL until a stamped take fills them.
    auto read = s.columns<std::int64_t, std::string, std::int64_t, OptText, OptText, OptInt, OptInt>();
    if (!read) return std::unexpected(read.error());
    auto& [id, from, delivered, leg, sid, pid, at] = *read;
    SpoolAuditRow row;
    row.id = id;
    row.from_id = std::move(from);
    row.delivered = delivered != 0;
    row.taken_leg = std::move(leg);
    row.taken_sid = std::move(sid);
    if (pid) row.taken_pid = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*pid));
    if (at) row.taken_at_ms = static_cast<std::uint64_t>(*at);
    return row;
  });
}

}  // namespace kyt::store
