// The process-control handlers of `kyt daemon`: run, start, stop and the
// hidden brain.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "kyt-brain/brain_process.h"
#include "kyt-daemon/daemon_main.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-ipc/daemon_launch.h"
#include "kyt-ipc/daemon_log.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-platform/de_elevation.h"
#include "kyt/cli_output.h"
#include "kyt/daemon_handlers.h"

namespace kyt::cli {

namespace {

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace

int cmd_daemon_run(const DaemonAction::Run& args) {
  if (args.detached) daemon::detach_console();
  // One daemon per data home: the lock comes before anything is changed, so
  // a second daemon leaves no trace (no log rotation, no pid, no brain).
  auto lock = daemon::acquire_daemon_instance_lock();
  if (!lock) {
    print_err(fmt::format("DAEMON_EXIT: {}\n", lock.error().text()));
    return 1;
  }
  (void)daemon::persist_stderr("broker", 0);
  daemon::drop_pipe_stdio();
  if (platform::unelevated_respawn_needed()) {
    print_err(std::string(platform::kDaemonRunElevatedLine) + "\n");
    return 2;
  }
  // No service manager runs the daemon on this platform
  // (daemon::active_manager_name is always empty), so there is no conflict
  // to warn about.
  auto served = daemon::run_daemon(std::move(*lock));
  if (!served) print_err(fmt::format("DAEMON_EXIT: {}\n", served.error().text()));
  // The service threads are detached and still running: end the process
  // here rather than run static destructors underneath them.
  std::fflush(nullptr);
  std::_Exit(served ? 0 : 1);
}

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
    case daemon::StartOutcome::Kind::StartFailed:
      break;
  }
  print_err(fmt::format("DAEMON_START_FAIL: {}\n", outcome.error.text()));
  return 1;
}

int cmd_daemon_stop(const DaemonAction::Stop& args) {
  const std::vector<std::string> live = daemon::list_live_sessions();
  if (!args.force && !live.empty()) {
    print_err(fmt::format(
        "DAEMON_STOP_REFUSED: the daemon is hosting {} live session(s) that stopping would kill: {}. Re-run with "
        "`kyt daemon stop --force` to stop anyway — they come back on the next `kyt daemon start` — or leave the "
        "daemon running.\n",
        live.size(), joined(live, ", ")));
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
    case daemon::StopOutcome::Kind::StopFailed:
      break;
  }
  print_err(fmt::format("DAEMON_STOP_FAIL: {}\n", outcome.error.text()));
  return 1;
}

int cmd_daemon_brain(const DaemonAction::Brain& args) {
  return brain::run_brain_main(args.generation, args.start_reason);
}

}  // namespace kyt::cli
