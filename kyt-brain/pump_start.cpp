/*
 * Turns the data home and the daemon settings into a running peer pump. start_peer_pump spawns a
 * detached thread that resolves paths and settings once, then gives the supervisor a run whose
 * task factory calls make_pump_tasks. The installed release-pull maker sits behind a mutex and is
 * read anew at each such call, so a maker installed late counts from the next call on.
 */
#include "kyt-brain/pump_start.h"

#include <mutex>

#include "kyt-brain/notif_task.h"
#include "kyt-brain/pump_supervisor.h"
#include "kyt-brain/registry_task.h"
#include "kyt-brain/sync_task.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-platform/detached_thread.h"

namespace kyt::brain {

using namespace std::chrono_literals;

namespace {

std::mutex g_release_mutex;
ReleasePullTaskMaker g_release_maker;

}  // namespace

void set_release_pull_task_maker(ReleasePullTaskMaker maker) {
  std::lock_guard lock(g_release_mutex);
  g_release_maker = std::move(maker);
}

std::vector<std::unique_ptr<PumpTask>> make_pump_tasks(const std::shared_ptr<daemon::RegistryHost>& host,
                                                       const PumpPaths& paths, const store::DaemonConfig& config) {
  std::vector<std::unique_ptr<PumpTask>> tasks;
  tasks.push_back(std::make_unique<RegistryTask>(host, paths, config.registry_pump_period_ms,
                                                 config.registry_evict_after_ms, daemon::unix_now_ms,
                                                 daemon::write_stderr_line));
  tasks.push_back(std::make_unique<NotifTask>(paths.notifs_db, config.notif_pump_period_ms));
  tasks.push_back(std::make_unique<SyncTask>(paths.context, paths.scratch_pump, paths.sync_pull_now,
                                             config.sync_pull_period_ms, host, daemon::write_stderr_line));
  ReleasePullTaskMaker maker;
  {
    // Only the copy is made under the lock. The maker runs after it is released, so one that calls
    // set_release_pull_task_maker itself does not deadlock.
    std::lock_guard lock(g_release_mutex);
    maker = g_release_maker;
  }
  if (maker) {
    // A maker may also return null, and the pump then runs with three tasks.
    if (auto release = maker(paths, config)) tasks.push_back(std::move(release));
  }
  return tasks;
}

void start_peer_pump(const ConsumerStart& start, std::shared_ptr<daemon::RegistryHost> host) {
  const bool started = platform::start_detached_thread([start, host = std::move(host)] {
    // Nothing sets this flag, so the supervisor does not return; static storage keeps the
    // reference it holds valid.
    static std::atomic<bool> never_stop{false};
    const PumpPaths paths = PumpPaths::of_data_home();
    // The settings as the brain started with them.
    const store::DaemonConfig config = store::load_daemon_config();
    PumpSetup setup;
    setup.own_node = host->node_id();
    setup.paths = paths;
    // A peer that stops is down at once for this node's listings, not only
    // once its rows age.
    setup.peer_disconnected = [host](const std::string& node, std::uint64_t conn_id, bool stopped) {
      if (stopped)
        (void)host->mark_node_stopped(node, conn_id);
      else
        host->connection_ended(node, conn_id);
    };
    // Captured by value: the factory shares ownership of the host and has its own paths and
    // settings.
    const PumpTaskFactory tasks = [host, paths, config] { return make_pump_tasks(host, paths, config); };
    supervise_peer_pump(
        never_stop, 5s, [&] { return run_peer_pump(start.broker_socket_name, tasks, setup, never_stop); }, PumpClock{},
        daemon::write_stderr_line);
  });
  // A failed start is only reported; the caller gets no result to check.
  if (!started) daemon::write_stderr_line("PEER_PUMP_FAIL: the pump thread could not be started");
}

}  // namespace kyt::brain
