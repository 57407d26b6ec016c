#include "kyt-ipc/daemon_probe.h"

#include <fmt/format.h>

#include <thread>

#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/daemon_launch.h"
#include "kyt-ipc/daemon_log.h"
#include "kyt-ipc/daemon_preflight.h"
#include "kyt-ipc/seed_client.h"
#include "kyt-ipc/stderr_line.h"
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

IpcError start_window_closed(const LifecycleDeps& deps) {
  std::string text(kStartWindowClosed);
  if (!deps.log_path.empty()) text += fmt::format(" — see {}", deps.log_path.string());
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
  deps.launch = []() -> proto::IpcResult<void> {
    if (auto can = check_daemon_can_start(); !can) return can;
    if (auto launched = launch_daemon(); !launched) return std::unexpected(std::move(launched.error()));
    return {};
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
    if (!files) return;
    if (auto marked = write_stop_mark(files->stop_mark); !marked) {
      write_stderr_line(fmt::format("DAEMON_STOP_MARK_FAIL: {}", marked.error().text()));
    }
  };
  deps.close_launches = []() -> std::optional<platform::FileLock> {
    auto files = instance_files();
    if (!files) return std::nullopt;
    return close_launch_gate(files->launch_gate);
  };
  deps.instance_held = [] {
    auto files = instance_files();
    return files && instance_lock_held(files->lock);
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
    if (auto launched = deps.launch(); !launched) return std::unexpected(launched.error());
  }
  if (wait_in_start_window(deps)) return {};
  return std::unexpected(start_window_closed(deps));
}

proto::IpcResult<void> ensure_daemon() { return ensure_daemon(default_lifecycle_deps()); }

StartOutcome start_daemon(const LifecycleDeps& deps) {
  const bool running = deps.probe();
  const bool installed = deps.manager->is_installed();
  if (running) return StartOutcome{StartOutcome::Kind::AlreadyRunning, {}, {}};
  if (installed && start_via_manager(deps)) {
    return StartOutcome{StartOutcome::Kind::StartedVia, deps.manager->manager_name(), {}};
  }
  if (auto launched = deps.launch(); !launched) {
    return StartOutcome{StartOutcome::Kind::StartFailed, {}, std::move(launched.error())};
  }
  if (wait_in_start_window(deps)) return StartOutcome{StartOutcome::Kind::Started, {}, {}};
  return StartOutcome{StartOutcome::Kind::StartFailed, {}, start_window_closed(deps)};
}

StartOutcome start_daemon() { return start_daemon(default_lifecycle_deps()); }

StopOutcome request_daemon_stop(const LifecycleDeps& deps) {
  if (deps.manager->is_installed() && deps.manager->is_active()) {
    if (auto stopped = deps.manager->stop_service(); !stopped) {
      return StopOutcome{StopOutcome::Kind::StopFailed, {}, std::move(stopped.error())};
    }
    return StopOutcome{StopOutcome::Kind::StoppedVia, deps.manager->manager_name(), {}};
  }
  // No shell starts outside the broker while this stop goes on, so none
  // slips past the daemon's sweep of the shells.
  const std::optional<platform::FileLock> launches_closed =
      deps.close_launches ? deps.close_launches() : std::nullopt;
  // Marked before looking: a daemon that has not served by now sees the
  // mark before it serves, or serves in time for this stop to find it.
  deps.mark_stop();
  const auto exchange = [&deps] {
    if (auto stopped = deps.stop_exchange(); !stopped) {
      return StopOutcome{StopOutcome::Kind::StopFailed, {}, std::move(stopped.error())};
    }
    return StopOutcome{StopOutcome::Kind::StopConfirmed, {}, {}};
  };
  if (deps.probe()) return exchange();
  if (!deps.instance_held()) return StopOutcome{StopOutcome::Kind::NotRunning, {}, {}};
  // A daemon on its way up (or out): it ends once it sees the mark, or it
  // passed its last look before the mark and serves shortly.
  std::chrono::milliseconds waited{0};
  while (waited < kStartingDaemonWait) {
    deps.sleep(kStartWindowStep);
    waited += kStartWindowStep;
    if (deps.probe()) return exchange();
    if (!deps.instance_held()) return StopOutcome{StopOutcome::Kind::StopConfirmed, {}, {}};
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
