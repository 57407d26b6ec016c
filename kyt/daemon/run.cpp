// kyt daemon run [--detached]: this process becomes the per-machine daemon, in
// the foreground, until it is stopped.
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "kyt-cli/cli_output.h"
#include "kyt-daemon/daemon_main.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/daemon_launch.h"
#include "kyt-ipc/daemon_log.h"
#include "kyt-platform/own_folder_path.h"
#include "kyt-shell/shell_host.h"
#include "kyt-store/data_home_paths.h"
#include "kyt/command_table.h"

namespace kyt::cli {

std::expected<DaemonAction::Run, CliError> DaemonAction::Run::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Run{r.flag("detached")});
}

int cmd_daemon_run(const DaemonAction::Run& args) {
  // What the daemon hosts runs `kyt` by name: a daemon started by path from
  // a bare environment (a hook, a service, cron) still lets it find this
  // one. Set while this process has no other thread.
  platform::put_own_folder_on_path();
  // A stop that comes after this process started ends it before it serves.
  std::function<bool()> stop_came;
  if (auto files = daemon::instance_files()) stop_came = daemon::stop_came_since_start(files->stop_mark);
  if (args.detached) daemon::detach_console();
  // One daemon per data home: the lock comes before anything is changed, so
  // a second daemon leaves no trace (no log rotation, no pid, no brain).
  auto lock = daemon::acquire_daemon_instance_lock(stop_came);
  if (!lock) {
    const std::string line = fmt::format("DAEMON_EXIT: {}", lock.error().text());
    print_err(line + "\n");
    // A detached daemon's standard error leads nowhere yet: the log keeps
    // why it ended, for the start that names the log when it gives up.
    if (args.detached) daemon::append_daemon_log_line(fmt::format("{} (pid {})", line, ::getpid()));
    return 1;
  }
  (void)daemon::persist_stderr("broker", 0);
  daemon::drop_pipe_stdio();
  // No service manager runs the daemon on this platform
  // (daemon::active_manager_name is always empty), so there is no conflict
  // to warn about.
  daemon::DaemonRunHooks hooks;
  hooks.stop_came = stop_came;
  hooks.end_shells = [] { return shell::end_hosted_shells(store::ulkery_dir()); };
  auto served = daemon::run_daemon(std::move(*lock), hooks);
  if (!served) print_err(fmt::format("DAEMON_EXIT: {}\n", served.error().text()));
  // The service threads are detached and still running: end the process
  // here rather than run static destructors underneath them.
  std::fflush(nullptr);
  std::_Exit(served ? 0 : 1);
}

}  // namespace kyt::cli
