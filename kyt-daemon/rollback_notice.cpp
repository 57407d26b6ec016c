/*
 * Opens the notification store, the epoch counter and the subnet view once, then tries the same
 * rollback notice in each subnet of the view. A store that does not open ends the call with one
 * line, while a failed post costs one line and the loop goes on.
 */
#include "kyt-daemon/rollback_notice.h"

#include <fmt/format.h>

#include "kyt-delivery/notif_posting.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/notif_store.h"

namespace kyt::daemon {

void post_rollback_notices(std::uint64_t quarantine, std::uint64_t running,
                           const std::function<void(std::string_view)>& emit) {
  // An empty `emit` tests false, so it is replaced by standard error rather than called, which
  // would throw.
  const auto line = [&](std::string_view text) { emit ? emit(text) : write_stderr_line(text); };
  auto notifs = store::NotifStore::open();
  if (!notifs) {
    line("ROLLBACK_NOTIF_DROP: notif store unavailable");
    return;
  }
  store::EpochCounter epoch = store::EpochCounter::open();
  const SubnetView view = load_subnet_view();
  const std::string node = store::local_node_id_hex().value_or("");
  const std::filesystem::path root = store::ulkery_dir();
  for (const ViewSubnet& subnet : view.subnets) {
    auto posted =
        post_rollback_notice(quarantine, running, *notifs, node, epoch, subnet.name, view, root, unix_now_ms());
    if (!posted) line(fmt::format("ROLLBACK_NOTIF_FAIL:{}:{}", subnet.name, posted.error().message()));
  }
}

}  // namespace kyt::daemon
