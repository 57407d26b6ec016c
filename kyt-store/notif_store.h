#pragma once
// The notification store identity/notifs.db: every notification this node
// posted or received, one row per notification, merged monotonically
// (dismissal, viewers and the surfaced time only grow).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_record.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/sqlite_db.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

struct NotifRow {
  std::string notif_id;
  std::string subnet;
  std::string kind;
  std::string from_id;
  std::string body;
  std::uint64_t created_ms = 0;
  bool dismissed = false;
  std::set<std::string> seen;  // viewer ids, ascending byte order
  std::uint64_t last_surfaced_ms = 0;
  bool operator==(const NotifRow&) const = default;
};

// The row between nodes: all nine fields, always written and all required
// on read; "seen" is a JSON array of texts, written ascending, read in any
// order with repeats collapsed.
inline auto json_schema(json::For<NotifRow>) {
  using json::req;
  return json::record("NotifRow", req("notif_id", &NotifRow::notif_id), req("subnet", &NotifRow::subnet),
                      req("kind", &NotifRow::kind), req("from_id", &NotifRow::from_id), req("body", &NotifRow::body),
                      req("created_ms", &NotifRow::created_ms), req("dismissed", &NotifRow::dismissed),
                      req("seen", &NotifRow::seen), req("last_surfaced_ms", &NotifRow::last_surfaced_ms));
}

enum class MergeOutcome { Inserted = 0, Updated = 1, Unchanged = 2 };

// The stored text of a seen set: a compact JSON array of strings in
// ascending order ("[]" when empty).
std::string seen_set_to_json(const std::set<std::string>& seen);
// Reads a seen column; anything but a JSON array of strings gives the empty
// set (a repeated string is kept once).
std::set<std::string> seen_set_from_json(std::string_view text);

class NotifStore;

// Opens (creating the folder, the file and the table) the store at `path`.
StoreResult<NotifStore> open_notifs_db(const std::filesystem::path& path);

// An open connection to a notification database; closed when dropped.
// The subnet name of this machine's own notices: ones posted where no
// subnet of this node is theirs (a machine in no subnet, or in several with
// none named). No subnet has this name, so they are never replicated and
// surface at no agent; `kyt notif list` shows them.
inline constexpr std::string_view kOwnNoticesSubnet = "";

class NotifStore {
 public:
  // open_notifs_db on identity/notifs.db of the data home.
  static StoreResult<NotifStore> open();

  // Inserts one row; an existing notif_id is a constraint error.
  StoreResult<void> insert(const NotifRow& row);
  // The row with that id, nullopt when none.
  StoreResult<std::optional<NotifRow>> get(std::string_view notif_id);
  // The rows of the subnet that are not dismissed, by created_ms then id.
  StoreResult<std::vector<NotifRow>> list_open_for_subnet(std::string_view subnet);
  // Every row of the subnet, by created_ms then id.
  StoreResult<std::vector<NotifRow>> list_for_subnet(std::string_view subnet);
  // True when a row went from open to dismissed.
  StoreResult<bool> dismiss(std::string_view notif_id);
  // True when the stored surfaced time was raised to now_ms.
  StoreResult<bool> mark_surfaced(std::string_view notif_id, std::uint64_t now_ms);
  // True when `viewer` was added to the row's seen set.
  StoreResult<bool> add_seen(std::string_view notif_id, std::string_view viewer);
  // Merges a row received from a peer (see MergeOutcome).
  StoreResult<MergeOutcome> merge(const NotifRow& incoming);
  // Advances `epoch` and makes and inserts a new open row with the id
  // "<node>:<fresh random number>" (fresh_id_number).
  StoreResult<NotifRow> post(std::string_view node, EpochCounter& epoch, std::string_view subnet,
                             std::string_view kind, std::string_view from_id,
                             std::string_view body);
  // The same with the id "<node>:<number>".
  StoreResult<NotifRow> post(std::string_view node, std::uint64_t number, std::string_view subnet,
                             std::string_view kind, std::string_view from_id, std::string_view body);

  Database& db() { return db_; }

 private:
  friend StoreResult<NotifStore> open_notifs_db(const std::filesystem::path& path);
  explicit NotifStore(Database db) : db_(std::move(db)) {}
  StoreResult<std::vector<NotifRow>> list_where(std::string_view where, std::string_view subnet);
  Database db_;
};

}  // namespace kyt::store
