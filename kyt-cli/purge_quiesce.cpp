/*
 * Polls the endpoint and its companion through the probe's callbacks; the check after the loop
 * decides, so a stop during the last sleep still counts as quiet.
 */
#include "kyt-cli/purge_quiesce.h"

namespace kyt::cli {

namespace {

bool companion_alive(const QuiesceProbe& probe) {
  const std::optional<std::uint32_t> pid = probe.companion_pid();
  return pid && probe.pid_alive(*pid);
}

}  // namespace

bool wait_for_quiesce(const QuiesceProbe& probe) {
  const auto deadline = probe.now() + kPurgeStopWindow;
  while (probe.now() < deadline) {
    if (!probe.endpoint_live() && !companion_alive(probe)) break;
    probe.sleep(kPurgeStopPoll);
  }
  return !probe.endpoint_live() && !companion_alive(probe);
}

}  // namespace kyt::cli
