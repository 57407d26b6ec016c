/*
 * Opens the notification store anew for each exchange, collects the subnet's rows as bytes and
 * pushes them on a new stream; a subnet with no bytes to send opens no stream and succeeds.
 */
#include "kyt-brain/notif_task.h"

#include "kyt-shell/notif_feed_rows.h"
#include "kyt-store/notif_store.h"

namespace kyt::brain {

PumpResult NotifTask::exchange(const PumpCtx& ctx, std::string_view subnet, std::string_view /*node*/,
                               const PumpView& /*view*/) {
  auto notifs = store::open_notifs_db(notifs_db_);
  if (!notifs) return std::unexpected(pump_failure(notifs.error().message()));
  auto bytes = shell::collect_notif_rows(*notifs, subnet);
  if (!bytes) return std::unexpected(pump_failure(bytes.error().message()));
  if (bytes->empty()) return {};
  return push_on_new_stream(ctx, *bytes);
}

}  // namespace kyt::brain
