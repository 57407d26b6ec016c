#pragma once
// The row-level steps of the notification feed between member nodes: the
// feed bytes of one subnet, and what each received row does to the local
// notification store.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-shell/shell_link_error.h"
#include "kyt-store/notif_store.h"

namespace kyt::shell {

enum class NotifRowOutcome : std::uint8_t { Inserted = 0, Updated = 1, Unchanged = 2, NotShared = 3, NotMember = 4 };

// Every notification of `subnet` (dismissed ones too), by created_ms then
// id, one NotifRecord JSON line each; or "notif list: ...".
std::expected<std::string, ShellLinkError> collect_notif_rows(store::NotifStore& notifs, std::string_view subnet);

struct NotifMergeResult {
  std::vector<NotifRowOutcome> outcomes;  // one per row handled, in row order
  std::optional<std::string> failure;     // "notif join <id>: ..." when a merge failed; later rows untouched
};

// Folds the rows a peer sent into the store. A row of a subnet not shared
// with the peer, or whose id is already stored under another subnet, is
// NotShared; a row of a subnet the peer is no member of is NotMember.
NotifMergeResult merge_notif_rows(const std::vector<store::NotifRow>& rows, const std::vector<std::string>& shared,
                                  std::string_view peer_key_hex, const store::RosterStore& roster,
                                  store::NotifStore& notifs);

}  // namespace kyt::shell
