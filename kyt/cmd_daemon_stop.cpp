// kyt daemon stop [--force]: stop the daemon, unless it hosts live sessions
// and --force is not given.
#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/listing_helpers.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// The key must match the flag's name in the command definition, without the leading dashes.
std::expected<DaemonAction::Stop, CliError> DaemonAction::Stop::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Stop{r.flag("force")});
}

// Exit codes tell the outcomes apart: 0 when the daemon is stopped or was not running, 1 when the
// stop failed, 3 when live sessions blocked it.
int cmd_daemon_stop(const DaemonAction::Stop& args) {
  const std::vector<std::string> live = daemon::list_live_sessions();
  // Must come before the stop request, since a refusal has to leave the daemon untouched. With
  // sessions a and b and no --force, the message counts 2 and lists "a, b"; with --force the list
  // is ignored.
  if (!args.force && !live.empty()) {
    print_err(fmt::format(
        "DAEMON_STOP_REFUSED: the daemon is hosting {} live session(s) that stopping would kill: {}. Re-run with "
        "`kyt daemon stop --force` to stop anyway — they come back on the next `kyt daemon start` — or leave the "
        "daemon running.\n",
        live.size(), join_items(live, ", ")));
    return 3;
  }
  const daemon::StopOutcome outcome = daemon::request_daemon_stop();
  switch (outcome.kind) {
    case daemon::StopOutcome::Kind::NotRunning:
      print_err("DAEMON_NOT_RUNNING (already stopped)\n");
      return 0;
    case daemon::StopOutcome::Kind::StoppedVia:
      print_err(fmt::format("DAEMON_STOPPED (via {})\n", outcome.manager));
      return 0;
    case daemon::StopOutcome::Kind::StopConfirmed:
      print_err("DAEMON_STOPPED\n");
      return 0;
    // Leaves the switch for the shared failure report below, the one path that reads
    // outcome.error.
    case daemon::StopOutcome::Kind::StopFailed:
      break;
  }
  print_err(fmt::format("DAEMON_STOP_FAIL: {}\n", outcome.error.text()));
  return 1;
}

}  // namespace kyt::cli
