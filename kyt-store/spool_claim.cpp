// Claims of a listener on the rows it is about to show, and the settling of
// live copies whose sender gave up waiting for the acknowledgement.
//
// A claim is the claiming process's id and start time (table spool_claims)
// written in one immediate transaction: two listeners of one endpoint never claim the same
// row, a row is marked delivered only after it was shown, and the claims of
// a process that ended go back to pending at the next claim or take.
#include <unistd.h>

#include <algorithm>

#include "kyt-platform/process_facts.h"
#include "kyt-store/spool.h"
#include "kyt-store/time_texts.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

// How long a live-copy record or a row's tie to a live connection counts:
// a sender settles within seconds, and port numbers come round again.
constexpr std::int64_t kLiveRefWindowMs = 10 * 60 * 1000;

std::int64_t own_pid() { return static_cast<std::int64_t>(::getpid()); }

// This process's start time in clock ticks (0 when unreadable).
std::int64_t own_start() {
  // Read once on first use and kept for the life of the process, so every claim this process
  // writes carries the same start value.
  static const std::int64_t start = static_cast<std::int64_t>(
      platform::process_start_ticks(static_cast<platform::Pid>(::getpid())).value_or(0));
  return start;
}

// Decides whether the process that wrote a claim still runs. A pid alone is not enough because
// pids are reused: a claim of pid 4200 with start 900 is dead if pid 4200 now reports start 5000.
// Doubt counts as alive, since freeing a live listener's claim would let its row be shown twice.
bool claimer_alive(std::int64_t pid, std::optional<std::int64_t> start) {
  // A claim under this pid but with another start was left by an earlier process. An unreadable
  // own start is stored as 0 and read back as 0, so it still matches.
  if (pid == own_pid()) return start.value_or(0) == own_start();
  // Checked before the cast below, so a stored number out of range cannot turn into some other
  // process's pid.
  if (pid <= 0 || pid > static_cast<std::int64_t>(UINT32_MAX)) return false;
  auto p = static_cast<platform::Pid>(pid);
  if (!platform::pid_alive(p)) return false;
  // Without a recorded start there is nothing to compare, so a running pid is enough.
  if (!start || *start == 0) return true;
  auto now = platform::process_start_ticks(p);
  return !now || static_cast<std::int64_t>(*now) == *start;
}

}  // namespace

// Deletes the claims of ended processes and returns whether another live process still holds any.
// It opens no transaction of its own: callers run it inside their immediate transaction, so that
// the check and the claim or take that follows see the same table.
StoreResult<bool> Spool::release_dead_claims(Database& db) {
  struct Claim {
    std::int64_t pid;
    std::optional<std::int64_t> start;
  };
  // Holds every distinct claimer at first; only after the erase below does it hold just the dead
  // ones.
  StoreResult<std::vector<Claim>> dead;
  {
    auto stmt = db.prepare("SELECT DISTINCT pid, start FROM spool_claims");
    if (!stmt) return std::unexpected(stmt.error());
    dead = collect_rows(*stmt, BadRow::Skip, StepFailure::Fail, [](const Statement& s) -> StoreResult<Claim> {
      auto row = s.columns<std::int64_t, std::optional<std::int64_t>>();
      if (!row) return std::unexpected(row.error());
      return Claim{std::get<0>(*row), std::get<1>(*row)};
    });
    if (!dead) return std::unexpected(dead.error());
  }
  bool others = false;
  // The predicate also notes live claimers other than this process, so it has to visit each entry
  // even when none is dead.
  std::erase_if(*dead, [&](const Claim& c) {
    if (!claimer_alive(c.pid, c.start)) return false;
    if (c.pid != own_pid()) others = true;
    return true;
  });
  if (dead->empty()) return others;
  // IS also matches a NULL start. With = the comparison would yield NULL and such a claim would
  // never be deleted.
  auto stmt = db.prepare("DELETE FROM spool_claims WHERE pid = ?1 AND start IS ?2");
  if (!stmt) return std::unexpected(stmt.error());
  for (const Claim& c : *dead) {
    stmt->reset();
    StoreResult<void> b = stmt->bind(1, c.pid);
    if (b) b = stmt->bind(2, c.start);
    if (!b) return std::unexpected(b.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  }
  return others;
}

namespace {

// In one immediate transaction: releases dead claims, then claims for this
// process every pending, unclaimed row that `condition` admits, oldest
// first, except rows tied to one of `skip_refs`.
StoreResult<std::vector<TakenRow>> claim_rows(const fs::path& folder, std::string_view condition,
                                              const std::vector<std::string>& skip_refs, bool* others_claim) {
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  // Sweeping first keeps expired messages from being claimed and shown.
  if (auto r = Spool::sweep_expired(*db); !r) return std::unexpected(r.error());
  return with_immediate_transaction(*db, [&]() -> StoreResult<std::vector<TakenRow>> {
    auto others = Spool::release_dead_claims(*db);
    if (!others) return std::unexpected(others.error());
    // Describes the claims left after the dead ones went and before this call adds its own.
    // Callers that don't need it pass null.
    if (others_claim != nullptr) *others_claim = *others;
    struct Pending {
      TakenRow row;
      std::optional<std::string> ref;  // the live connection its sender gave up on
    };
    std::vector<TakenRow> rows;
    {
      // The LEFT JOIN keeps rows without a connection tie; their ref is empty. The condition is
      // pasted in as SQL, so it must be fixed text from this file, written against the alias m.
      const std::string sql = std::string(
                                  "SELECT m.id, m.from_id, m.body, r.ref FROM messages m LEFT JOIN spool_live_refs r "
                                  "ON r.msg_id = m.id WHERE m.delivered = 0 AND m.id NOT IN (SELECT msg_id FROM "
                                  "spool_claims) AND ") +
                              std::string(condition) + " ORDER BY m.id ASC";
      auto stmt = db->prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      auto pending = collect_rows(*stmt, BadRow::Skip, StepFailure::Fail, [](const Statement& s) -> StoreResult<Pending> {
        auto row = s.columns<std::int64_t, std::string, std::string, std::optional<std::string>>();
        if (!row) return std::unexpected(row.error());
        auto& [id, from, body, ref] = *row;
        return Pending{TakenRow{id, std::move(from), std::move(body)}, std::move(ref)};
      });
      if (!pending) return std::unexpected(pending.error());
      for (Pending& p : *pending) {
        // A skipped row gets no claim and stays pending, so a later call without that ref can
        // claim it.
        if (p.ref && std::find(skip_refs.begin(), skip_refs.end(), *p.ref) != skip_refs.end()) continue;
        rows.push_back(std::move(p.row));
      }
    }
    auto mark = db->prepare("INSERT OR REPLACE INTO spool_claims (msg_id, pid, start) VALUES (?1, ?2, ?3)");
    if (!mark) return std::unexpected(mark.error());
    // An error on one row fails the whole claim, so the caller never holds claims on rows it was
    // not given.
    for (const TakenRow& row : rows) {
      mark->reset();
      StoreResult<void> b = mark->bind(1, row.id);
      if (b) b = mark->bind(2, own_pid());
      if (b) b = mark->bind(3, own_start());
      if (!b) return std::unexpected(b.error());
      if (auto r = mark->run(); !r) return std::unexpected(r.error());
    }
    // The rows are still undelivered here. The caller ends each claim with mark_taken once the row
    // is shown, or with release_claims to give it back.
    return rows;
  });
}

}  // namespace

// Leaves out deferred rows, and rows tied to a connection in skip_refs, whose live copy this
// listener is still settling.
StoreResult<std::vector<TakenRow>> Spool::claim_pending(const fs::path& folder,
                                                        const std::vector<std::string>& skip_refs,
                                                        bool* others_claim) {
  return claim_rows(folder, "m.deferred = 0", skip_refs, others_claim);
}

// Goes by delivery window and ignores the deferred flag. With active set it admits every window
// but idle_only; otherwise only default.
StoreResult<std::vector<TakenRow>> Spool::claim_for_window(const fs::path& folder, bool active) {
  return claim_rows(folder, active ? "m.\"window\" != 'idle_only'" : "m.\"window\" = 'default'", {}, nullptr);
}

// Admits the same rows as claim_pending but skips no refs, so a row tied to a live connection is
// claimed as well.
StoreResult<std::vector<TakenRow>> Spool::claim_for_forward(const fs::path& folder) {
  return claim_rows(folder, "m.deferred = 0", {}, nullptr);
}

StoreResult<void> Spool::release_claims(const fs::path& folder, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  return with_immediate_transaction(*db, [&]() -> StoreResult<void> {
    // The pid condition keeps a claim that another process has since taken on the same row. Ids
    // without a claim of ours simply match nothing.
    auto stmt = db->prepare("DELETE FROM spool_claims WHERE msg_id = ?1 AND pid = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    for (std::int64_t id : ids) {
      stmt->reset();
      StoreResult<void> b = stmt->bind(1, id);
      if (b) b = stmt->bind(2, own_pid());
      if (!b) return b;
      if (auto r = stmt->run(); !r) return r;
    }
    return {};
  });
}

// Stores a message under its operation id and claims it in the same transaction, so no other
// listener can see the row pending and unclaimed in between. Returns the new row's id, or nullopt
// when the operation was already recorded, in which case nothing is stored again.
StoreResult<std::optional<std::int64_t>> Spool::claim_remote(Database& db, std::string_view from_id,
                                                             std::string_view body, std::string_view op_id) {
  return with_immediate_transaction(db, [&]() -> StoreResult<std::optional<std::int64_t>> {
    auto fresh = record_op(db, op_id, from_id, body);
    if (!fresh) return std::unexpected(fresh.error());
    if (!*fresh) return std::nullopt;
    auto n = insert(db, from_id, body, "default", "any", false);
    if (!n) return std::unexpected(n.error());
    // Checked before last_insert_rowid, which after an insert that stored nothing would still give
    // an earlier row's id.
    if (*n != 1) return std::unexpected(StoreError::make(StoreErrc::Sqlite, "spool insert stored no row"));
    const std::int64_t id = db.last_insert_rowid();
    if (auto r = mark_origin(db, id, origin_of_seen_key(op_id)); !r) return std::unexpected(r.error());
    auto claim = db.prepare("INSERT OR REPLACE INTO spool_claims (msg_id, pid, start) VALUES (?1, ?2, ?3)");
    if (!claim) return std::unexpected(claim.error());
    StoreResult<void> b = claim->bind(1, id);
    if (b) b = claim->bind(2, own_pid());
    if (b) b = claim->bind(3, own_start());
    if (!b) return std::unexpected(b.error());
    if (auto r = claim->run(); !r) return std::unexpected(r.error());
    return id;
  });
}

// Ends a claim by deleting the message outright, where mark_taken would keep an emptied, delivered
// row. One transaction covers the deletes, so the claim never vanishes while the message is still
// there to be claimed.
StoreResult<void> Spool::drop_shown_claim(Database& db, std::int64_t id) {
  return with_immediate_transaction(db, [&]() -> StoreResult<void> {
    for (const char* sql : {"DELETE FROM messages WHERE id = ?1", "DELETE FROM spool_claims WHERE msg_id = ?1",
                            "DELETE FROM spool_origins WHERE msg_id = ?1"}) {
      auto stmt = db.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind(1, id); !b) return b;
      if (auto r = stmt->run(); !r) return r;
    }
    return {};
  });
}

// The sender's half of settling a live copy; settle_live_copy is the listener's. Both run in
// immediate transactions, so one finishes before the other starts and the later one finds what the
// earlier left. Returns true when the message was stored, false when the listener had already
// recorded it as printed.
StoreResult<bool> Spool::enqueue_after_live(const fs::path& folder, std::string_view from_id,
                                            std::string_view body, std::string_view window,
                                            std::string_view channel, bool ephemeral,
                                            std::string_view ref, std::int64_t connected_ms,
                                            std::string_view origin_node) {
  const auto now_ms = static_cast<std::int64_t>(unix_millis_now());
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  auto stored = with_immediate_transaction(*db, [&]() -> StoreResult<bool> {
    {
      // Clears records of every ref past the ten minute window: at now_ms 1000000 those before
      // 400000 go.
      auto stale = db->prepare("DELETE FROM live_printed WHERE at_ms < ?1");
      if (!stale) return std::unexpected(stale.error());
      if (auto b = stale->bind(1, now_ms - kLiveRefWindowMs); !b) return std::unexpected(b.error());
      if (auto r = stale->run(); !r) return std::unexpected(r.error());
    }
    // The delete is also the test, and it uses the record up. With connected_ms 5000, a record at
    // 5200 answers for this message, while one at 4800 does not match and is dropped further down.
    auto printed = db->prepare("DELETE FROM live_printed WHERE ref = ?1 AND at_ms >= ?2");
    if (!printed) return std::unexpected(printed.error());
    StoreResult<void> bound = printed->bind(1, ref);
    if (bound) bound = printed->bind(2, connected_ms);
    if (!bound) return std::unexpected(bound.error());
    if (auto r = printed->run(); !r) return std::unexpected(r.error());
    // Read straight after the delete, because the next statement that changes rows would overwrite
    // the count.
    if (db->changes() > 0) return false;
    // An older record of the same ports is another connection's: dropped.
    auto older = db->prepare("DELETE FROM live_printed WHERE ref = ?1");
    if (!older) return std::unexpected(older.error());
    if (auto b = older->bind(1, ref); !b) return std::unexpected(b.error());
    if (auto r = older->run(); !r) return std::unexpected(r.error());
    auto n = insert(*db, from_id, body, window, channel, ephemeral);
    if (!n) return std::unexpected(n.error());
    if (*n != 1) return std::unexpected(StoreError::make(StoreErrc::Sqlite, "spool insert stored no row"));
    if (auto r = mark_origin(*db, db->last_insert_rowid(), origin_node); !r) return std::unexpected(r.error());
    // Lets settle_live_copy find this row by its connection if the listener prints the live copy
    // after all.
    auto tie = db->prepare("INSERT OR REPLACE INTO spool_live_refs (msg_id, ref) VALUES (?1, ?2)");
    if (!tie) return std::unexpected(tie.error());
    StoreResult<void> b = tie->bind(1, db->last_insert_rowid());
    if (b) b = tie->bind(2, ref);
    if (!b) return std::unexpected(b.error());
    if (auto r = tie->run(); !r) return std::unexpected(r.error());
    return true;
  });
  // Raised only after the transaction succeeded, so whoever reacts to it can find the row.
  if (stored && *stored) raise_has_messages(folder);
  return stored;
}

// Called once the live copy is printed. Returns true when the sender's stored copy was found and
// marked taken, false when there was none and a record was left for enqueue_after_live.
StoreResult<bool> Spool::settle_live_copy(const fs::path& folder, std::string_view ref,
                                          const std::optional<TakerStamp>& stamp) {
  const auto now_ms = static_cast<std::int64_t>(unix_millis_now());
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  return with_immediate_transaction(*db, [&]() -> StoreResult<bool> {
    std::optional<std::int64_t> id;
    {
      // The newest match wins, since a ref can come round again. created_at is in seconds, hence
      // the division: now_ms 1000000 gives a lower bound of 400.
      auto stmt = db->prepare(
          "SELECT m.id FROM messages m JOIN spool_live_refs r ON r.msg_id = m.id WHERE m.delivered = 0 AND "
          "r.ref = ?1 AND m.created_at >= ?2 ORDER BY m.id DESC LIMIT 1");
      if (!stmt) return std::unexpected(stmt.error());
      StoreResult<void> b = stmt->bind(1, ref);
      if (b) b = stmt->bind(2, (now_ms - kLiveRefWindowMs) / 1000);
      if (!b) return std::unexpected(b.error());
      auto first = first_row(*stmt, [](const Statement& s) { return s.column_int(0); });
      if (!first) return std::unexpected(first.error());
      id = *first;
    }
    if (id) {
      // Also removes the row's claim and connection tie, so the stored copy is not shown a second
      // time.
      if (auto r = mark_taken(*db, *id, stamp); !r) return std::unexpected(r.error());
      return true;
    }
    // The time stored here is what enqueue_after_live compares with its connection time.
    auto stmt = db->prepare("INSERT OR REPLACE INTO live_printed (ref, at_ms) VALUES (?1, ?2)");
    if (!stmt) return std::unexpected(stmt.error());
    StoreResult<void> b = stmt->bind(1, ref);
    if (b) b = stmt->bind(2, now_ms);
    if (!b) return std::unexpected(b.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    return false;
  });
}

}  // namespace kyt::store
