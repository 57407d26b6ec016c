// kyt daemon start: make sure the daemon runs in the background.
#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// Turns what start_daemon reports into one DAEMON_ line through print_err and an exit code: 0 when
// the daemon already ran or was started, 1 when the start failed.
int cmd_daemon_start();

int run_daemon_start(const Invocation& in) { return in.call<DaemonAction::Start>(&cmd_daemon_start); }

int cmd_daemon_start() {
  const daemon::StartOutcome outcome = daemon::start_daemon();
  switch (outcome.kind) {
    case daemon::StartOutcome::Kind::AlreadyRunning:
      print_err("DAEMON_ALREADY_RUNNING\n");
      return 0;
    case daemon::StartOutcome::Kind::StartedVia:
      print_err(fmt::format("DAEMON_STARTED (via {})\n", outcome.manager));
      return 0;
    case daemon::StartOutcome::Kind::Started:
      print_err("DAEMON_STARTED\n");
      return 0;
    // The other cases return inside the switch, so only a failure, or a kind without a case here,
    // reaches the report below, which reads outcome.error.
    case daemon::StartOutcome::Kind::StartFailed:
      break;
  }
  print_err(fmt::format("DAEMON_START_FAIL: {}\n", outcome.error.text()));
  return 1;
}

}  // namespace kyt::cli
