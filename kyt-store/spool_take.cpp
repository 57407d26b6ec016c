// The consumer side of the spool: taking pending rows by delivery window,
// stamping who took them, and sweeping expired rows.
//
// Every take selects and marks its rows inside one BEGIN IMMEDIATE
// transaction, so two consumers in different processes never receive the
// same row, and a failed mark leaves every selected row pending. Rows a
// live listener has claimed for showing are left to it.
#include <utility>

#include "kyt-store/spool.h"
#include "kyt-store/time_texts.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

// Every take sees only pending rows no listener holds a claim on.
constexpr std::string_view kSelectFirst =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND id NOT IN (SELECT msg_id FROM spool_claims) "
    "ORDER BY id ASC LIMIT 1";
constexpr std::string_view kSelectNotDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND id NOT IN (SELECT msg_id FROM spool_claims) "
    "AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kSelectAllPending =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND id NOT IN (SELECT msg_id FROM spool_claims) "
    "ORDER BY id ASC";
constexpr std::string_view kSelectActiveWindow =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND id NOT IN (SELECT msg_id FROM spool_claims) "
    "AND \"window\" != 'idle_only' ORDER BY id ASC";
constexpr std::string_view kSelectDefaultWindow =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND id NOT IN (SELECT msg_id FROM spool_claims) "
    "AND \"window\" = 'default' ORDER BY id ASC";
constexpr std::string_view kSelectPendingRows =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";

// Reads (id, from_id, body) of the current row; an error when a column has
// the wrong type.
StoreResult<TakenRow> read_taken_row(const Statement& stmt) {
  auto row = stmt.columns<std::int64_t, std::string, std::string>();
  if (!row) return std::unexpected(row.error());
  auto& [id, from, body] = *row;
  return TakenRow{id, std::move(from), std::move(body)};
}

// Opens and sweeps the spool of `folder`.
StoreResult<Database> open_swept(const fs::path& folder) {
  auto db = open_spool(folder);
  if (!db) return db;
  if (auto r = Spool::sweep_expired(*db); !r) return std::unexpected(r.error());
  return db;
}

// Selects with `sql`, skipping unreadable rows, then marks every selected
// row with the stamp; all inside one immediate transaction.
StoreResult<std::vector<TakenRow>> take_rows(const fs::path& folder, std::string_view sql,
                                             const std::optional<TakerStamp>& stamp) {
  auto db = open_swept(folder);
  if (!db) return std::unexpected(db.error());
  return with_immediate_transaction(*db, [&]() -> StoreResult<std::vector<TakenRow>> {
    if (auto r = Spool::release_dead_claims(*db); !r) return std::unexpected(r.error());
    StoreResult<std::vector<TakenRow>> rows;
    {
      auto stmt = db->prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      rows = collect_rows(*stmt, BadRow::Skip, StepFailure::Fail, read_taken_row);
      if (!rows) return rows;
    }
    for (const TakenRow& row : *rows)
      if (auto r = Spool::mark_taken(*db, row.id, stamp); !r) return std::unexpected(r.error());
    return rows;
  });
}

std::vector<TakenMessage> as_messages(std::vector<TakenRow>&& rows) {
  std::vector<TakenMessage> out;
  out.reserve(rows.size());
  for (TakenRow& r : rows) out.push_back(TakenMessage{std::move(r.from_id), std::move(r.body)});
  return out;
}

}  // namespace

StoreResult<void> Spool::sweep_expired(Database& db) {
  const auto now = static_cast<std::int64_t>(unix_seconds_now());
  auto stmt =
      db.prepare("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, now); !b) return b;
  if (auto r = stmt->run(); !r) return r;
  // Delivered rows stay for the audit a while, the newest few of them; one
  // delivered before the time was kept (an older file) goes at once.
  auto delivered = db.prepare(
      "DELETE FROM messages WHERE delivered = 1 AND (delivered_at IS NULL OR delivered_at < ?1 OR id < (SELECT id "
      "FROM messages WHERE delivered = 1 ORDER BY id DESC LIMIT 1 OFFSET ?2))");
  if (!delivered) return std::unexpected(delivered.error());
  StoreResult<void> b = delivered->bind(1, now - kDeliveredKeptSeconds);
  if (b) b = delivered->bind(2, kDeliveredKeptRows - 1);
  if (!b) return b;
  return delivered->run();
}

namespace {

// Marks the row delivered (with the taker columns when stamped).
StoreResult<void> mark_delivered_row(Database& db, std::int64_t id, const std::optional<TakerStamp>& stamp) {
  // The message itself is not kept: nothing hands a delivered row out again.
  const auto now = static_cast<std::int64_t>(unix_seconds_now());
  if (!stamp) {
    auto stmt = db.prepare("UPDATE messages SET delivered = 1, body = '', delivered_at = ?2 WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, id); !b) return b;
    if (auto b = stmt->bind(2, now); !b) return b;
    return stmt->run();
  }
  auto stmt = db.prepare(
      "UPDATE messages SET delivered = 1, body = '', delivered_at = ?6, taken_leg = ?2, taken_sid = ?3, "
      "taken_pid = ?4, taken_at_ms = ?5 WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  std::optional<std::int64_t> pid;
  if (stamp->pid) pid = static_cast<std::int64_t>(*stamp->pid);
  StoreResult<void> b = stmt->bind(1, id);
  if (b) b = stmt->bind(2, take_leg_text(stamp->leg));
  if (b) b = stmt->bind(3, stamp->session_id);
  if (b) b = stmt->bind(4, pid);
  if (b) b = stmt->bind(5, stamp->taken_at_ms);
  if (b) b = stmt->bind(6, now);
  if (!b) return b;
  return stmt->run();
}

}  // namespace

StoreResult<void> Spool::mark_taken(Database& db, std::int64_t id,
                                    const std::optional<TakerStamp>& stamp) {
  // Delivered first: outside a transaction, a row whose claim went first
  // would look pending and unclaimed to another listener for a moment.
  if (auto r = mark_delivered_row(db, id, stamp); !r) return r;
  // A taken row needs no claim, connection tie, forward id or origin any more.
  for (const char* sql : {"DELETE FROM spool_claims WHERE msg_id = ?1", "DELETE FROM spool_live_refs WHERE msg_id = ?1",
                          "DELETE FROM spool_forward_ops WHERE msg_id = ?1",
                          "DELETE FROM spool_origins WHERE msg_id = ?1"}) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, id); !b) return b;
    if (auto r = stmt->run(); !r) return r;
  }
  return {};
}

StoreResult<std::optional<TakenMessage>> Spool::take_first(const fs::path& folder,
                                                           const std::optional<TakerStamp>& stamp) {
  auto db = open_swept(folder);
  if (!db) return std::unexpected(db.error());
  return with_immediate_transaction(*db, [&]() -> StoreResult<std::optional<TakenMessage>> {
    if (auto r = release_dead_claims(*db); !r) return std::unexpected(r.error());
    std::optional<TakenRow> row;
    {
      auto stmt = db->prepare(kSelectFirst);
      if (!stmt) return std::unexpected(stmt.error());
      auto first = first_row(*stmt, read_taken_row);
      if (!first) return std::unexpected(first.error());
      if (!*first) return std::optional<TakenMessage>{};
      row = std::move(*first);
    }
    if (auto m = mark_taken(*db, row->id, stamp); !m) return std::unexpected(m.error());
    return std::optional<TakenMessage>(TakenMessage{std::move(row->from_id), std::move(row->body)});
  });
}

StoreResult<std::optional<TakenMessage>> Spool::take_first_unstamped(const fs::path& folder) {
  return take_first(folder, std::nullopt);
}

StoreResult<std::vector<TakenMessage>> Spool::take_pending(const fs::path& folder,
                                                           const std::optional<TakerStamp>& stamp) {
  auto rows = take_rows(folder, kSelectNotDeferred, stamp);
  if (!rows) return std::unexpected(rows.error());
  return as_messages(std::move(*rows));
}

StoreResult<std::vector<TakenRow>> Spool::take_pending_locked(
    const fs::path& folder, bool include_deferred, const std::optional<TakerStamp>& stamp) {
  return take_rows(folder, include_deferred ? kSelectAllPending : kSelectNotDeferred, stamp);
}

StoreResult<std::vector<TakenMessage>> Spool::take_for_window(
    const fs::path& folder, bool active, const std::optional<TakerStamp>& stamp) {
  auto rows = take_rows(folder, active ? kSelectActiveWindow : kSelectDefaultWindow, stamp);
  if (!rows) return std::unexpected(rows.error());
  return as_messages(std::move(*rows));
}

StoreResult<std::vector<PendingRow>> Spool::pending_rows(const fs::path& folder) {
  auto db = open_swept(folder);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(kSelectPendingRows);
  if (!stmt) return std::unexpected(stmt.error());
  return collect_rows(*stmt, BadRow::Skip, StepFailure::Fail, [](const Statement& s) -> StoreResult<PendingRow> {
    auto row = s.columns<std::int64_t, std::string, std::string, std::int64_t>();
    if (!row) return std::unexpected(row.error());
    auto& [id, from, body, created] = *row;
    return PendingRow{id, std::move(from), std::move(body), created};
  });
}

StoreResult<std::vector<TakenRow>> Spool::pending_for_drain(const fs::path& folder, bool include_deferred) {
  auto db = open_swept(folder);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(include_deferred ? kSelectAllPending : kSelectNotDeferred);
  if (!stmt) return std::unexpected(stmt.error());
  return collect_rows(*stmt, BadRow::Fail, StepFailure::Fail, read_taken_row);
}

}  // namespace kyt::store
