// kyt daemon stop [--force]: stop the daemon, unless it hosts live sessions
// (or shells whose programs run) and --force is not given.
#include <fmt/format.h>

#include <algorithm>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/listing_helpers.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/record_file.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-shell/shell_host.h"
#include "kyt-store/data_home_paths.h"
#include "kyt/command_table.h"

namespace kyt::cli {

std::expected<DaemonAction::Stop, CliError> DaemonAction::Stop::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Stop{r.flag("force")});
}

namespace {

// What a forced stop leaves of `live`: endpoint sessions come back on the
// next start, shells ("<owner>/shells/<name>") stay offline.
std::string after_a_forced_stop(const std::vector<std::string>& live) {
  const auto shells = std::count_if(live.begin(), live.end(),
                                    [](const std::string& item) { return item.find("/shells/") != std::string::npos; });
  if (shells == 0) return "they come back on the next `kyt daemon start`";
  if (static_cast<std::size_t>(shells) == live.size()) return "the shells stay offline";
  return "the sessions come back on the next `kyt daemon start`, the shells stay offline";
}

// The records a served daemon leaves in its data home, when a FIFO, socket
// or device took the place of one before the daemon wrote it again: moved
// aside, each said in one line, so the stop leaves no such file behind.
void set_aside_special_records() {
  const auto home = platform::data_home();
  if (!home) return;
  for (const std::filesystem::path& record : {platform::sockets_record_path(*home), daemon::daemon_pid_file(*home)}) {
    (void)platform::set_special_file_aside(record);
  }
}

}  // namespace

int cmd_daemon_stop(const DaemonAction::Stop& args) {
  std::vector<std::string> live;
  if (!args.force) {
    // What the daemon hosts, from the broker or, when its sockets cannot be
    // reached, from its records: a stop ends it either way.
    live = daemon::list_live_sessions();
    // A shell whose program runs outside the broker ends with the daemon too.
    if (daemon::probe_daemon() || daemon::daemon_holds_data_home()) {
      for (std::string& shell : shell::live_hosted_shells(store::ulkery_dir())) {
        if (std::find(live.begin(), live.end(), shell) == live.end()) live.push_back(std::move(shell));
      }
    }
  }
  if (!live.empty()) {
    print_err(fmt::format(
        "DAEMON_STOP_REFUSED: the daemon is hosting {} live session(s) that stopping would kill: {}. Re-run with "
        "`kyt daemon stop --force` to stop anyway — {} — or leave the daemon running.\n",
        live.size(), join_items(live, ", "), after_a_forced_stop(live)));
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
      set_aside_special_records();
      print_err("DAEMON_STOPPED\n");
      return 0;
    case daemon::StopOutcome::Kind::StopFailed:
      break;
  }
  print_err(fmt::format("DAEMON_STOP_FAIL: {}\n", outcome.error.text()));
  return 1;
}

}  // namespace kyt::cli
