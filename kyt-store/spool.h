#pragma once
// The message spool of one endpoint: "spool.db" in its perch or shell
// folder. Writers enqueue messages nobody could take at once; the endpoint's
// consumers take them later, each take stamped with who took it. Every
// operation opens its own connection and closes it before returning.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-proto/spool_audit.h"
#include "kyt-store/sqlite_db.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

// How a spooled message may be handed out; stored as its text in "window".
enum class DeliveryWindow { Default, ActiveOnly, IdleOnly };
// "default", "active_only" or "idle_only".
std::string_view delivery_window_text(DeliveryWindow w);

// Which consumer took a row; stored as its text in taken_leg.
// Forward: sent on to the machine where the id runs now.
enum class TakeLeg { RelayBacklog, HookPoll, IdleInject, Psyche, Forward };
// "relay-backlog", "hook-poll", "idle-inject", "psyche" or "forward".
std::string_view take_leg_text(TakeLeg leg);

// Who took a row, written into the taker columns.
struct TakerStamp {
  TakeLeg leg = TakeLeg::RelayBacklog;
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> pid;
  std::int64_t taken_at_ms = 0;

  // A stamp with the current Unix milliseconds (0 before 1970).
  static TakerStamp now(TakeLeg leg, std::optional<std::string> session_id,
                        std::optional<std::uint32_t> pid);
};

// One spool row as the audit shows it (its JSON form is proto's).
using SpoolAuditRow = proto::SpoolAuditRow;

// A taken message: sender and body.
struct TakenMessage {
  std::string from_id;
  std::string body;
  bool operator==(const TakenMessage&) const = default;
};

// A taken message with its row id (for undoing failed deliveries).
struct TakenRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  bool operator==(const TakenRow&) const = default;
};

// A pending row as listed without taking it.
struct PendingRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const PendingRow&) const = default;
};

// How long a delivered row stays (its sender and who took it, for the
// audit; its message is dropped when it is delivered): one hour, and only
// the newest 1,000 of them.
inline constexpr std::int64_t kDeliveredKeptSeconds = 60 * 60;
inline constexpr std::int64_t kDeliveredKeptRows = 1000;
// How long an operation id from another node is remembered: one hour, far
// beyond the longest a sender goes on retrying one operation (one send,
// with its redial, within a minute and a half).
inline constexpr std::int64_t kSeenOpWindowMs = 60 * 60 * 1000;

// The sending node of a seen key "<node>/<op_id>"; empty when it has none.
std::string_view origin_of_seen_key(std::string_view seen_key);
// Records on an open connection that row `id` came from `origin_node`
// (nothing for an empty one).
StoreResult<void> mark_origin(Database& db, std::int64_t id, std::string_view origin_node);

// Opens <folder>/spool.db (creating the folder, the file and the tables, and
// adding the columns an older file lacks) configured for sharing.
StoreResult<Database> open_spool(const std::filesystem::path& folder);

// Creates (or truncates) <folder>/.has-messages. A failure is reported on
// standard error once per folder per process and otherwise ignored.
void raise_has_messages(const std::filesystem::path& folder);

struct Spool {
  // Inserts one pending message on an open connection (ttl 0, deferred 1
  // exactly for the window "active_only"); the number of rows inserted.
  static StoreResult<std::int64_t> insert(Database& db, std::string_view from_id,
                                          std::string_view body, std::string_view window,
                                          std::string_view channel, bool ephemeral);

  // Opens, inserts and raises the marker. An insert that fails (or inserts
  // no row) is returned as an error; only then is no marker raised.
  static StoreResult<void> enqueue(const std::filesystem::path& folder, std::string_view from_id,
                                   std::string_view body, std::string_view window,
                                   std::string_view channel, bool ephemeral);
  // enqueue with window "default", channel "any", not ephemeral.
  static StoreResult<void> enqueue_default(const std::filesystem::path& folder,
                                           std::string_view from_id, std::string_view body);
  // enqueue with window "active_only", channel "any", not ephemeral.
  static StoreResult<void> enqueue_active_only(const std::filesystem::path& folder,
                                               std::string_view from_id, std::string_view body);

  // ---- operation ids of other nodes' messages ----
  //
  // An id is recorded with a fingerprint of its message (sender and body)
  // and forgotten after kSeenOpWindowMs. An id recorded with another
  // message is one its sender minted again (a counter restored from a
  // backup): it counts as new, and then stands for this message.

  // On an open connection, inside a transaction: records `op_id` for the
  // message; true when it is new for this message.
  static StoreResult<bool> record_op(Database& db, std::string_view op_id, std::string_view from_id,
                                     std::string_view body);
  // Records `op_id` and inserts the message in one immediate transaction:
  // true when inserted, false when the id was recorded for this message
  // already (no row, no marker).
  static StoreResult<bool> enqueue_remote(const std::filesystem::path& folder,
                                          std::string_view from_id, std::string_view body,
                                          std::string_view op_id);
  // Records `op_id` for the message; true when it was new for it.
  static StoreResult<bool> remember_op(const std::filesystem::path& folder, std::string_view op_id,
                                       std::string_view from_id, std::string_view body);
  // True when `op_id` is recorded for this message.
  static StoreResult<bool> seen_op(const std::filesystem::path& folder, std::string_view op_id,
                                   std::string_view from_id, std::string_view body);

  // Pending rows that have not expired, of every window.
  static StoreResult<std::int64_t> pending_count(const std::filesystem::path& folder);

  // Marks the rows delivered in one immediate transaction: all of them or
  // none. An empty list touches nothing.
  static StoreResult<void> mark_delivered(const std::filesystem::path& folder,
                                          const std::vector<std::int64_t>& ids);

  // Deletes pending ephemeral rows that are not deferred; the number deleted.
  static StoreResult<std::int64_t> purge_ephemeral(const std::filesystem::path& folder);

  // Every row with its delivery state and taker, in id order; rows whose
  // columns have the wrong type are left out.
  static StoreResult<std::vector<SpoolAuditRow>> audit_rows(const std::filesystem::path& folder);

  // ---- taking (spool_take.cpp) ----

  // Deletes rows whose positive ttl has run out, and delivered rows older
  // than kDeliveredKeptSeconds or beyond the newest kDeliveredKeptRows.
  static StoreResult<void> sweep_expired(Database& db);
  // Marks one row taken: delivered (its message dropped) and, with a
  // stamp, the taker columns.
  static StoreResult<void> mark_taken(Database& db, std::int64_t id,
                                      const std::optional<TakerStamp>& stamp);

  // Takes the oldest pending row of any window; nullopt when none.
  static StoreResult<std::optional<TakenMessage>> take_first(
      const std::filesystem::path& folder, const std::optional<TakerStamp>& stamp);
  // take_first without a stamp (delivered only).
  static StoreResult<std::optional<TakenMessage>> take_first_unstamped(
      const std::filesystem::path& folder);
  // Takes every pending row that is not deferred (windows default and
  // idle_only), oldest first.
  static StoreResult<std::vector<TakenMessage>> take_pending(
      const std::filesystem::path& folder, const std::optional<TakerStamp>& stamp);
  // Takes every pending row (deferred ones only with `include_deferred`)
  // with their ids, oldest first.
  static StoreResult<std::vector<TakenRow>> take_pending_locked(
      const std::filesystem::path& folder, bool include_deferred,
      const std::optional<TakerStamp>& stamp);
  // Takes the pending rows of the window "default", and with `active` also
  // of "active_only"; never "idle_only".
  static StoreResult<std::vector<TakenMessage>> take_for_window(
      const std::filesystem::path& folder, bool active, const std::optional<TakerStamp>& stamp);
  // ---- claiming for a listener (spool_claim.cpp) ----

  // Gives back to pending every row claimed by a process that has ended
  // (or whose id now belongs to a later process); run inside a transaction.
  // True when claims of other live processes remain.
  static StoreResult<bool> release_dead_claims(Database& db);
  // In one immediate transaction: releases dead claims, then claims for
  // this process every pending, not deferred, unclaimed row, oldest first,
  // except rows tied to one of `skip_refs` (live copies this process is
  // settling). The rows stay undelivered: mark each with mark_taken once it
  // was shown, and give the rest back with release_claims. With
  // `others_claim`, it is set when other live processes still hold claims
  // (they go back to pending should those processes end).
  static StoreResult<std::vector<TakenRow>> claim_pending(const std::filesystem::path& folder,
                                                          const std::vector<std::string>& skip_refs,
                                                          bool* others_claim = nullptr);
  // claim_pending with the window rule of take_for_window in place of the
  // deferred flag: the rows of window "default", and with `active` also of
  // "active_only"; never "idle_only". No rows are skipped.
  static StoreResult<std::vector<TakenRow>> claim_for_window(const std::filesystem::path& folder, bool active);
  // Gives this process's claims on `ids` back to pending.
  static StoreResult<void> release_claims(const std::filesystem::path& folder,
                                          const std::vector<std::int64_t>& ids);

  // ---- messages from other nodes taken live (spool_claim.cpp) ----

  // The listener's side of a live frame that carries the seen key `op_id`:
  // in one immediate transaction, records `op_id` and stores the message
  // as a pending row claimed by this process; the row's id, or nullopt
  // (nothing stored) when `op_id` was recorded already. Whoever records
  // the key owns showing the message: a sender that finds it recorded
  // stores nothing, and a listener that ends before showing the message
  // leaves its row to the next claim.
  static StoreResult<std::optional<std::int64_t>> claim_remote(Database& db, std::string_view from_id,
                                                               std::string_view body, std::string_view op_id);
  // Deletes the claimed row `id` once its message was shown live (the key
  // stays recorded).
  static StoreResult<void> drop_shown_claim(Database& db, std::int64_t id);

  // ---- live copies a sender gave up on (spool_claim.cpp) ----

  // The sender's store after giving up on the live connection `ref`, which
  // it opened at `connected_ms` (Unix milliseconds): in one immediate
  // transaction, when the listener has recorded that it printed `ref` since
  // then, the record is removed and false returned (nothing stored);
  // otherwise one pending row tied to `ref` is inserted and true returned.
  // A record older than the connection was left by an earlier connection
  // that had the same ports, and is not about this message.
  static StoreResult<bool> enqueue_after_live(const std::filesystem::path& folder,
                                              std::string_view from_id, std::string_view body,
                                              std::string_view window, std::string_view channel,
                                              bool ephemeral, std::string_view ref,
                                              std::int64_t connected_ms, std::string_view origin_node = {});
  // The listener's side, after printing the frame of connection `ref` whose
  // sender gave up: in one immediate transaction, marks the newest pending
  // row tied to `ref` taken (true), or, when the sender has not stored it
  // yet, records that `ref` was printed (false).
  static StoreResult<bool> settle_live_copy(const std::filesystem::path& folder, std::string_view ref,
                                            const std::optional<TakerStamp>& stamp);

  // ---- sending rows on to another machine (spool_forward.cpp) ----
  //
  // Every pending row that is not deferred goes on. A row another node sent
  // here (its node kept in spool_origins, from the row's seen key) goes
  // with that node named (forward_origins), so the machine it goes to
  // checks that node's access as well as this one's.

  // Pending rows that are not deferred.
  static StoreResult<std::int64_t> forwardable_count(const std::filesystem::path& folder);
  // claim_pending for those rows only.
  static StoreResult<std::vector<TakenRow>> claim_for_forward(const std::filesystem::path& folder);
  // The node each of `ids` came from, in the order given: its spool_origins
  // node, or empty for a row sent from this machine.
  static StoreResult<std::vector<std::string>> forward_origins(const std::filesystem::path& folder,
                                                              const std::vector<std::int64_t>& ids);

  // The operation id each of `ids` goes to another machine under, in the
  // order given: the one recorded for the row, or `mint()` recorded for it
  // now, in one immediate transaction, so every try of a row repeats its id.
  static StoreResult<std::vector<std::string>> forward_op_ids(const std::filesystem::path& folder,
                                                             const std::vector<std::int64_t>& ids,
                                                             const std::function<std::string()>& mint);

  // Lists every pending row without taking it.
  static StoreResult<std::vector<PendingRow>> pending_rows(const std::filesystem::path& folder);
  // Lists the pending rows (deferred ones only with `include_deferred`),
  // oldest first, without taking them.
  static StoreResult<std::vector<TakenRow>> pending_for_drain(const std::filesystem::path& folder,
                                                             bool include_deferred);
  // Same as pending_rows.
  static StoreResult<std::vector<PendingRow>> peek_pending(const std::filesystem::path& folder) {
    return pending_rows(folder);
  }
};

}  // namespace kyt::store
