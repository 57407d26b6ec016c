/*
 * Turns the stored notifications of one subnet into newline-ended JSON records, and merges rows
 * received from a peer into the store. The merge takes the rows in order and puts each through
 * three gates: shared subnet, membership, then the subnet its id is already stored under. Only a
 * row past all three is written.
 */
#include "kyt-shell/notif_feed_rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "kyt-json/json_codec.h"
#include "kyt-wire/feed_records.h"

namespace kyt::shell {

std::expected<std::string, ShellLinkError> collect_notif_rows(store::NotifStore& notifs, std::string_view subnet) {
  auto rows = notifs.list_for_subnet(subnet);
  if (!rows) return std::unexpected(fmt::format("notif list: {}", rows.error().message()));
  std::string bytes;
  for (store::NotifRow& row : *rows) {
    bytes += json::to_string(wire::NotifRecord{wire::NotifRowRecord{std::move(row)}});
    bytes += '\n';
  }
  return bytes;
}

NotifMergeResult merge_notif_rows(const std::vector<store::NotifRow>& rows, const std::vector<std::string>& shared,
                                  std::string_view peer_key_hex, const store::RosterStore& roster,
                                  store::NotifStore& notifs) {
  NotifMergeResult result;
  for (const store::NotifRow& row : rows) {
    // Checked before the roster, so a row of an unshared subnet counts as NotShared even when the
    // peer is no member of it.
    if (std::ranges::find(shared, row.subnet) == shared.end()) {
      result.outcomes.push_back(NotifRowOutcome::NotShared);
      continue;
    }
    if (!roster.is_member(row.subnet, peer_key_hex)) {
      result.outcomes.push_back(NotifRowOutcome::NotMember);
      continue;
    }
    // The store matches rows by id alone: a row may only touch a stored
    // notification of its own subnet.
    auto stored = notifs.get(row.notif_id);
    if (!stored) {
      // No outcome is pushed for the failing row, so the length of outcomes is its index: a
      // failure on the third row leaves two.
      result.failure = fmt::format("notif join {}: {}", row.notif_id, stored.error().message());
      return result;
    }
    if (*stored && (*stored)->subnet != row.subnet) {
      result.outcomes.push_back(NotifRowOutcome::NotShared);
      continue;
    }
    auto merged = notifs.merge(row);
    if (!merged) {
      result.failure = fmt::format("notif join {}: {}", row.notif_id, merged.error().message());
      return result;
    }
    // The number is carried over unchanged, so the store's merge results must keep the values 0 to
    // 2 used here for Inserted, Updated and Unchanged.
    result.outcomes.push_back(static_cast<NotifRowOutcome>(*merged));
  }
  return result;
}

}  // namespace kyt::shell
