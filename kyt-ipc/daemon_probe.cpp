#include "kyt-ipc/daemon_probe.h"

#include <fmt/format.h>

#include <thread>

#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/daemon_launch.h"
#include "kyt-ipc/daemon_log.h"
#include "kyt-ipc/daemon_preflight.h"
#include "kyt-ipc/seed_client.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/ipc_socket_names.h"

namespace kyt::daemon {

namespace {

using proto::IpcErrc;
using proto::IpcError;

// The start window after a successful launch: probe, sleep 25 ms, and so on;
// the window is the sum of the sleeps, so at most 200 probes are made.
bool wait_in_start_window(const LifecycleDeps& deps) {
  std::chrono::milliseconds slept{0};
  while (true) {
    if (deps.probe()) return true;
    deps.sleep(kStartWindowStep);
    slept += kStartWindowStep;
    if (slept >= kStartWindow) return false;
  }
}

// The start window's line: the daemon that holds the data home without
// answering, when one does, and the log where a daemon that did not serve
// wrote why, when there is one.
IpcError start_window_closed(const LifecycleDeps& deps) {
  std::string text(kStartWindowClosed);
  if (const auto holder = deps.holder ? deps.holder() : std::nullopt) {
    text += fmt::format(" — the daemon (pid {}) that holds this data home has not answered", holder->pid);
  }
  // A daemon that ended before it wrote its log leaves none to be named.
  std::error_code ec;
  if (!deps.log_path.empty() && std::filesystem::exists(deps.log_path, ec)) {
    text += fmt::format(" — see {}", deps.log_path.string());
  }
  return IpcError{IpcErrc::TimedOut, std::move(text), 0};
}

// Starts the installed service; true when the manager started it, else the
// fallback line is written and false returned (a manual daemon follows).
bool start_via_manager(const LifecycleDeps& deps) {
  auto started = deps.manager->start_service();
  if (started) return true;
  deps.emit(fmt::format("DAEMON_SERVICE_START_FALLBACK: {} — starting a manual daemon", started.error().text()));
  return false;
}

}  // namespace

bool probe_seed(const SocketAddr& seed, std::chrono::milliseconds bound) {
  auto conn = seed.connect_ipc();
  if (!conn) return false;
  conn->set_read_deadline(std::chrono::steady_clock::now() + bound);
  if (!proto::write_ipc_frame(*conn, proto::Envelope::make(std::string(proto::kind::ping)))) return false;
  auto reply = proto::read_ipc_frame(*conn);
  return reply && reply->kind == proto::kind::pong;
}

bool probe_daemon() {
  auto name = proto::seed_socket_name();
  if (!name) return false;
  return probe_seed(SocketAddr(*name));
}

LifecycleDeps default_lifecycle_deps() {
  LifecycleDeps deps;
  deps.probe = [] { return probe_daemon(); };
  deps.launch = []() -> proto::IpcResult<Launched> {
    if (auto can = check_daemon_can_start(); !can) return std::unexpected(can.error());
    Launched launched;
    LaunchDeps launch = default_launch_deps();
    launch.emit = [&launched](std::string_view line) { launched.lines.emplace_back(line); };
    auto pid = launch_daemon(launch);
    if (!pid) {
      for (const std::string& line : launched.lines) write_stderr_line(line);
      return std::unexpected(pid.error());
    }
    launched.pid = *pid;
    return launched;
  };
  deps.stop_exchange = []() -> proto::IpcResult<void> {
    auto name = proto::seed_socket_name();
    if (!name) return std::unexpected(IpcError::from_platform(name.error()));
    StopBounds bounds;
    bounds.waiting = &write_stderr_line;
    return stop_daemon(SocketAddr(*name), bounds);
  };
  deps.mark_stop = [] {
    auto files = instance_files();
    // A data home not made yet has had no daemon that a stop could miss.
    if (!files || !std::filesystem::is_directory(files->stop_mark.parent_path())) return;
    if (auto marked = write_stop_mark(files->stop_mark); !marked) {
      write_stderr_line(fmt::format("DAEMON_STOP_MARK_FAIL: {} — {}", marked.error().text(), kUnmarkedStop));
    }
  };
  deps.close_launches = []() -> std::optional<platform::FileLock> {
    auto files = instance_files();
    if (!files) return std::nullopt;
    return close_launch_gate(files->launch_gate);
  };
  // The instance lock and the stop lock are in the data home: they are
  // found whatever became of the runtime folder.
  deps.instance_held = [] {
    auto home = platform::data_home();
    return home && instance_lock_held(platform::daemon_lock_path(*home));
  };
  deps.holder = []() -> std::optional<InstanceHolder> {
    auto home = platform::data_home();
    if (!home) return std::nullopt;
    return instance_holder(platform::daemon_lock_path(*home));
  };
  deps.has_served = [](const InstanceHolder& holder) {
    auto home = platform::data_home();
    return home && holder_has_served(holder, daemon_pid_file(*home));
  };
  deps.record_problem = []() -> std::optional<std::string> {
    auto home = platform::data_home();
    return home ? sockets_record_problem(*home) : std::nullopt;
  };
  deps.stop_unreachable = [](const InstanceHolder& holder) -> proto::IpcResult<void> {
    StopBounds bounds;
    bounds.waiting = &write_stderr_line;
    return stop_by_signal(holder.pid, holder.start_ticks, bounds);
  };
  deps.hold_stop = []() -> std::optional<platform::FileLock> {
    auto home = platform::data_home();
    if (!home) return std::nullopt;
    return hold_stop_lock(stop_lock_path(*home));
  };
  deps.stop_under_way = [] {
    auto home = platform::data_home();
    return home && stop_under_way_at(stop_lock_path(*home));
  };
  deps.stop_mark = []() -> std::string {
    auto files = instance_files();
    return files ? read_stop_mark(files->stop_mark) : std::string();
  };
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  deps.manager = daemon_manager();
  deps.emit = &write_stderr_line;
  deps.log_path = stderr_log_path();
  return deps;
}

proto::IpcResult<void> ensure_daemon(const LifecycleDeps& deps) {
  if (deps.probe()) return {};
  // A service the manager started is waited for like a launched daemon.
  const bool via_manager = deps.manager->is_installed() && start_via_manager(deps);
  if (!via_manager) {
    auto launched = deps.launch();
    if (!launched) return std::unexpected(launched.error());
    for (const std::string& line : launched->lines) deps.emit(line);
  }
  if (wait_in_start_window(deps)) return {};
  return std::unexpected(start_window_closed(deps));
}

proto::IpcResult<void> ensure_daemon() { return ensure_daemon(default_lifecycle_deps()); }

namespace {

bool stop_under_way(const LifecycleDeps& deps) { return deps.stop_under_way && deps.stop_under_way(); }

std::string stop_mark_now(const LifecycleDeps& deps) { return deps.stop_mark ? deps.stop_mark() : std::string(); }

// Waits while a stop is under way, at most kStopUnderWayWait in all from
// `waited`; false once that is over.
bool wait_out_stop(const LifecycleDeps& deps, std::chrono::milliseconds& waited) {
  while (stop_under_way(deps)) {
    if (waited >= kStopUnderWayWait) return false;
    deps.sleep(kStartWindowStep);
    waited += kStartWindowStep;
  }
  return true;
}

StartOutcome start_failed(IpcError error) {
  return StartOutcome{StartOutcome::Kind::StartFailed, {}, std::move(error)};
}

}  // namespace

StartOutcome start_daemon(const LifecycleDeps& deps) {
  std::chrono::milliseconds waited{0};
  std::string mark;
  for (;;) {
    if (!wait_out_stop(deps, waited)) {
      return start_failed(IpcError{IpcErrc::TimedOut,
                                   fmt::format("a `kyt daemon stop` is still under way after {} s — start again "
                                               "once it has ended",
                                               kStopUnderWayWait.count()),
                                   0});
    }
    mark = stop_mark_now(deps);
    if (!deps.probe()) break;
    // A daemon that answers while a stop begins is on its way out: the
    // start waits for that stop instead.
    if (!stop_under_way(deps) && stop_mark_now(deps) == mark) {
      return StartOutcome{StartOutcome::Kind::AlreadyRunning, {}, {}};
    }
  }
  // A daemon that has served holds the data home but is not reached: its
  // sockets were removed under it, and it makes them again once it can.
  if (const auto holder = deps.holder ? deps.holder() : std::nullopt;
      holder && deps.has_served && deps.has_served(*holder)) {
    if (wait_in_start_window(deps)) return StartOutcome{StartOutcome::Kind::AlreadyRunning, {}, {}};
    if (const auto problem = deps.record_problem ? deps.record_problem() : std::nullopt) {
      return start_failed(IpcError{IpcErrc::Io,
                                   fmt::format("the daemon (pid {}) holds this data home but its sockets cannot be "
                                               "found: {}; it has not written that record again — `kyt daemon stop` "
                                               "ends it",
                                               holder->pid, *problem),
                                   0});
    }
    return start_failed(IpcError{
        IpcErrc::Io,
        fmt::format("the daemon (pid {}) holds this data home but its sockets are gone and cannot be made again yet "
                    "(its runtime folder's parent is missing) — `kyt daemon stop` ends it",
                    holder->pid),
        0});
  }
  if (deps.manager->is_installed() && start_via_manager(deps)) {
    return StartOutcome{StartOutcome::Kind::StartedVia, deps.manager->manager_name(), {}};
  }
  auto launched = deps.launch();
  if (!launched) return start_failed(std::move(launched.error()));
  const bool answered = wait_in_start_window(deps);
  const std::optional<InstanceHolder> serving = answered && deps.holder ? deps.holder() : std::nullopt;
  if (serving && launched->pid && serving->pid != *launched->pid) {
    // Another start's daemon won the data home; the one launched here
    // stepped aside.
    return StartOutcome{StartOutcome::Kind::AlreadyRunning, {}, {}};
  }
  for (const std::string& line : launched->lines) deps.emit(line);
  if (answered) return StartOutcome{StartOutcome::Kind::Started, {}, {}};
  if (stop_under_way(deps) || stop_mark_now(deps) != mark) {
    return start_failed(IpcError{IpcErrc::Io, std::string(kStopCameWhileStarting), 0});
  }
  return start_failed(start_window_closed(deps));
}

StartOutcome start_daemon() { return start_daemon(default_lifecycle_deps()); }

StopOutcome request_daemon_stop(const LifecycleDeps& deps) {
  if (deps.manager->is_installed() && deps.manager->is_active()) {
    if (auto stopped = deps.manager->stop_service(); !stopped) {
      return StopOutcome{StopOutcome::Kind::StopFailed, {}, std::move(stopped.error())};
    }
    return StopOutcome{StopOutcome::Kind::StoppedVia, deps.manager->manager_name(), {}};
  }
  // One stop at a time, and status and start see that a stop is under way.
  const std::optional<platform::FileLock> stopping = deps.hold_stop ? deps.hold_stop() : std::nullopt;
  // No shell starts outside the broker while this stop goes on, so none
  // slips past the daemon's sweep of the shells.
  const std::optional<platform::FileLock> launches_closed =
      deps.close_launches ? deps.close_launches() : std::nullopt;
  // Marked before looking: a daemon that has not served by now sees the
  // mark before it serves, or serves in time for this stop to find it.
  deps.mark_stop();
  // A daemon that has served but is not reached (its sockets are gone) is
  // stopped through its process.
  const auto unreachable = [&deps]() -> std::optional<StopOutcome> {
    const std::optional<InstanceHolder> holder = deps.holder ? deps.holder() : std::nullopt;
    if (!holder || !deps.has_served || !deps.has_served(*holder) || !deps.stop_unreachable) return std::nullopt;
    if (auto stopped = deps.stop_unreachable(*holder); !stopped) {
      return StopOutcome{StopOutcome::Kind::StopFailed, {}, std::move(stopped.error())};
    }
    return StopOutcome{StopOutcome::Kind::StopConfirmed, {}, {}};
  };
  const auto exchange = [&deps, &unreachable] {
    auto stopped = deps.stop_exchange();
    if (stopped) return StopOutcome{StopOutcome::Kind::StopConfirmed, {}, {}};
    // The exchange failed because the sockets went meanwhile (the runtime
    // folder removed): the daemon is stopped through its process as one
    // that cannot be reached, or it has ended already.
    if (!deps.probe()) {
      if (auto outcome = unreachable()) return *outcome;
      if (!deps.instance_held()) return StopOutcome{StopOutcome::Kind::StopConfirmed, {}, {}};
    }
    return StopOutcome{StopOutcome::Kind::StopFailed, {}, std::move(stopped.error())};
  };
  if (deps.probe()) return exchange();
  if (!deps.instance_held()) return StopOutcome{StopOutcome::Kind::NotRunning, {}, {}};
  // A daemon on its way up (or out): it ends once it sees the mark, or it
  // passed its last look before the mark and serves shortly.
  std::chrono::milliseconds waited{0};
  while (waited < kStartingDaemonWait) {
    if (auto outcome = unreachable()) return *outcome;
    deps.sleep(kStartWindowStep);
    waited += kStartWindowStep;
    if (deps.probe()) return exchange();
    if (!deps.instance_held()) return StopOutcome{StopOutcome::Kind::StopConfirmed, {}, {}};
  }
  // Still on its way up (held up reading something, say): it is ended
  // through its process, as one that cannot be reached.
  if (const std::optional<InstanceHolder> holder = deps.holder ? deps.holder() : std::nullopt;
      holder && deps.stop_unreachable) {
    if (auto stopped = deps.stop_unreachable(*holder); !stopped) {
      return StopOutcome{StopOutcome::Kind::StopFailed, {}, std::move(stopped.error())};
    }
    return StopOutcome{StopOutcome::Kind::StopConfirmed, {}, {}};
  }
  return StopOutcome{StopOutcome::Kind::StopFailed,
                     {},
                     IpcError{IpcErrc::TimedOut,
                              fmt::format("a daemon holds this data home but neither served nor ended within {} s",
                                          kStartingDaemonWait.count() / 1000),
                              0}};
}

StopOutcome request_daemon_stop() { return request_daemon_stop(default_lifecycle_deps()); }

}  // namespace kyt::daemon
