#include "kyt-cli/messaging_roads.h"

#include <filesystem>
#include <system_error>

#include "kyt-cli/remote_road.h"
#include "kyt-delivery/endpoint_injection.h"
#include "kyt-ipc/daemon_log.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"

namespace kyt::cli {

namespace {

// The broker types the message in through the target's translation binary.
InjectResult inject_hosted(std::string_view target, std::string_view from, std::string_view text, bool native) {
  const daemon::InjectOutcome outcome = daemon::inject_checked_endpoint_message(target, from, text, native);
  switch (outcome.kind) {
    case daemon::InjectOutcome::Kind::Delivered:
      return InjectResult::Delivered;
    case daemon::InjectOutcome::Kind::NotDelivered:
      return outcome.spool_deferred ? InjectResult::SpooledActive : InjectResult::SpooledNoBinary;
    case daemon::InjectOutcome::Kind::Failed:
      break;
  }
  return InjectResult::NotHosted;
}

// `send` prints its outcome line only; what the drain did to messages
// (typed in, ephemeral ones dropped) goes to the daemon log.
std::size_t drain_hosted(std::string_view target) {
  return daemon::drain_spool_to_endpoint(target, store::ulkery_dir(), std::nullopt, daemon::append_daemon_log_line);
}

}  // namespace

const MessagingRoads& messaging_roads() {
  static const MessagingRoads roads{
      [] { return daemon::probe_daemon(); },
      daemon::endpoint_takes_injection_by_perch,
      inject_hosted,
      store::perch_is_idle,
      drain_hosted,
      send_remote_op,
  };
  return roads;
}

}  // namespace kyt::cli
