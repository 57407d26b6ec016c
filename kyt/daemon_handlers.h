#pragma once
// The `daemon` command handlers, as plugged into the handler table. Outcome
// lines of run, start, stop and brain go to standard error; the status view
// goes to standard output.
#include "kyt/cli_args.h"

namespace kyt::cli {

// kyt daemon run [--detached]: this process becomes the broker. 0 after a
// stop, 1 when the daemon could not serve ("DAEMON_EXIT: ..."), 2 from an
// elevated shell that has an unelevated user to hand over to.
int cmd_daemon_run(const DaemonAction::Run& args);
// kyt daemon start: 0 when the daemon answers (already or after a launch),
// 1 with "DAEMON_START_FAIL: ..." otherwise.
int cmd_daemon_start();
// kyt daemon stop [--force]: 0 when stopped or not running, 1 with
// "DAEMON_STOP_FAIL: ...", 3 when live sessions refuse the stop.
int cmd_daemon_stop(const DaemonAction::Stop& args);
// kyt daemon brain: the brain process; 0, or 1 with "BRAIN_EXIT: ...".
int cmd_daemon_brain(const DaemonAction::Brain& args);
// kyt daemon status (and bare kyt daemon): 0, or 1 when the JSON form
// cannot be encoded.
int cmd_daemon_status(bool json);

}  // namespace kyt::cli
