#include "kyt-brain/live_host_reconcile.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "kyt-brain/startup_resume_gate.h"
#include "kyt-delivery/endpoint_injection.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-platform/process_facts.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/decimal_text.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-platform/detached_thread.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-psyche/psyche_support.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/hosted_at_stop.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_tree.h"
#include "kyt-store/session_log.h"
#include "kyt-store/worker_ids.h"

namespace kyt::brain {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPassPause = 5000ms;
constexpr auto kSlice = 100ms;

constexpr std::string_view kOnline = "online";
constexpr std::string_view kUnbound = "unbound";

// The valid endpoint ids among the perch names of `root`. A folder that
// cannot be read gives none: a pass acts only on perches it read, and
// removes nothing for one it did not.
std::vector<std::string> endpoint_names(const fs::path& root) {
  std::vector<std::string> names = store::list_perch_names(root).value_or(std::vector<std::string>{});
  std::erase_if(names, [](const std::string& n) { return !proto::validate_endpoint_id(n); });
  return names;
}

// The wake of one endpoint that is not online: resumes its last session
// when its rest intent is active and no earlier resume still runs. The
// skip line when there is nothing to resume (the caller says it).
std::optional<std::string> wake_endpoint(const ReconcileTarget& target, const ReconcileInputs& inputs,
                                         const std::string& id, const fs::path& perch, const store::InfoJson& info) {
  auto rest = daemon::read_endpoint_state(perch);
  if (!rest || rest->state != store::RestState::Active) return std::nullopt;
  if (custody_alive(perch)) return std::nullopt;
  const auto rows = store::last_session_entries(perch, 1);
  std::optional<std::string> adapter = rows.empty() ? std::nullopt : rows.back().adapter;
  if (!adapter) adapter = info.adapter;
  if (rows.empty() || !adapter) {
    return fmt::format(
        "WAKE_RESUME_SKIP:{}: rest intent Active but no prior session to resume (no ledger row) \u2014 left as-is", id);
  }
  if (inputs.adapters_unreadable)
    return fmt::format("WAKE_RESUME_SKIP:{}: {} \u2014 left as-is", id, *inputs.adapters_unreadable);
  if (!runtime::select_adapter(inputs.adapters, inputs.adapters_dir, *adapter)) {
    const std::string text = fmt::format(
        "recorded session adapter '{}' is not a registered/active adapter on this node \u2014 register it (kyt "
        "adapter add)",
        *adapter);
    (void)store::set_info_host_error(perch, text);
    target.emit(fmt::format("WAKE_RESUME_REFUSED:{}: {}", id, text));
    return std::nullopt;
  }
  resume_endpoint_session(target, perch, id, *adapter, rows.back().session_id, rows.back().cwd, inputs, "WAKE");
  return std::nullopt;
}

// Marks the perch offline only while its record is still the one judged
// stale: a run that marked its own spawn in it since (or a harness that
// bound) changed its status, pid or start, and a new program is on its way.
bool mark_status_as_read(const fs::path& perch, const store::InfoJson& read, std::string_view status) {
  auto lock = store::lock_info(perch);
  if (!lock) return false;
  auto now = store::read_info_json(perch);
  if (!now || now->status != read.status || now->pid != read.pid || now->started != read.started) return false;
  now->status = std::string(status);
  return store::InfoJson::write(perch, *now).has_value();
}

}  // namespace

bool mark_offline_as_read(const fs::path& perch, const store::InfoJson& read) {
  return mark_status_as_read(perch, read, "offline");
}

bool online_mark_orphaned(const fs::path& root, std::string_view id, const store::InfoJson& info) {
  if (info.state != "live_agent" || info.status != std::optional<std::string>(kOnline) || info.controllable == true)
    return false;
  const std::optional<std::uint64_t> started = store::parse_u64_decimal(info.started);
  const auto runs = [&](std::optional<std::uint32_t> pid) {
    if (!pid || *pid == 0) return false;
    return started ? platform::pid_alive_since(*pid, *started) : platform::pid_alive(*pid);
  };
  // A text pid cannot be checked: the mark is left as it is.
  // Without an anchor there is nothing to tell the mark's end by.
  if (!info.pid.number() || !info.parent_pid || runs(info.pid.number()) || runs(info.parent_pid)) return false;
  auto row = store::AgentRegistry::row_of(id, root);
  return !(row && store::agent_row_process_runs(*row));
}

ReconcileInputs ReconcileInputs::load() {
  ReconcileInputs in;
  in.root = store::ulkery_dir();
  in.adapters_dir = store::adapters_dir();
  if (auto adapters = runtime::load_registered_adapters(in.adapters_dir)) {
    in.adapters = std::move(*adapters);
  } else {
    in.adapters_unreadable = adapters.error().to_string();
  }
  in.hosted_at_stop = store::hosted_at_stop_path();
  return in;
}

std::optional<std::set<std::string>> list_broker_sessions(std::string_view socket) {
  auto client = daemon::BrokerClient::connect(socket);
  if (!client) return std::nullopt;
  auto rows = client->sessions();
  if (!rows) return std::nullopt;
  std::set<std::string> ids;
  for (const proto::SessionInfo& row : *rows) {
    if (!row.endpoint.empty()) ids.insert(row.endpoint);
  }
  return ids;
}

std::vector<std::string> clear_stale_control(const fs::path& root, const std::set<std::string>& hosted,
                                             const LineSink& emit, const SessionRecheck& recheck) {
  std::vector<std::string> offline;
  for (const std::string& id : endpoint_names(root)) {
    const fs::path perch = store::nest_perch_path(root, id);
    auto info = store::read_info_json(perch);
    if (!info || info->state != "live_agent") continue;
    if (hosted.contains(id)) {
      // The session that bound it ended (a person's own `kyt api listen`,
      // or the program's, killed) while the program the broker hosts for
      // it runs on: it is unbound, as before that bind, not offline. A
      // stop's "offline" stays: the program runs on off the air.
      const bool bound_gone = info->status != std::optional<std::string>("offline") &&
                              info->status != std::optional<std::string>(kUnbound) && !store::perch_is_live(perch);
      if (bound_gone && mark_status_as_read(perch, *info, kUnbound))
        emit(fmt::format("LIVENESS_RECONCILE_UNBOUND:{}: its session ended; the program hosted for it runs on", id));
      continue;
    }
    const bool controllable = info->controllable == true;
    const bool marked = controllable && (info->controlled || info->driven_by);
    // An unbound perch whose `endpoint run` is still spawning is not yet
    // hosted; it is judged once that run is over.
    const bool unbound = info->status == kUnbound && !spawn_in_progress(*info);
    const bool stale = unbound || (info->status == kOnline && controllable) || online_mark_orphaned(root, id, *info);
    if (!marked && !stale) continue;
    if (recheck) {
      auto now_hosted = recheck();
      if (!now_hosted || now_hosted->contains(id)) continue;
    }
    if (marked) {
      (void)store::set_info_controlled(perch, false);
      (void)store::set_info_driven_by(perch, std::nullopt);
      emit(fmt::format("CONTROL_REAP_NO_SESSION:{}: cleared stale controlled/driven_by (no broker session)", id));
    }
    if (!stale || !mark_offline_as_read(perch, *info)) continue;
    if (info->driven_by) {
      (void)store::set_info_driven_by(perch, std::nullopt);
      emit(fmt::format("DRIVEN_BY_SELFHEAL_OFFLINE:{}: cleared stale driven_by (no session)", id));
    }
    emit(fmt::format("LIVENESS_RECONCILE_OFFLINE:{}: no live broker session (dead harness)", id));
    offline.push_back(id);
  }
  return offline;
}

void wake_recorded_sessions(const ReconcileTarget& target, const ReconcileInputs& inputs, PsycheHostTable& table,
                            const store::DaemonConfig& settings, proto::BrainStartReason reason) {
  // The psyche hosts of the online live agents.
  wake_psyche_hosts(table, inputs.adapters, inputs.adapters_dir, settings, reason, target.pulse);

  // The wake of the others; the hosted ones that take typed input are noted
  // for the spool drain.
  // The broker's sessions are asked for before any record is read: a
  // program it hosts is not started twice, and a session that ended since
  // was ended after its record said how (a purge or shutdown marks it
  // suspended first), so the wake reads that.
  const std::optional<std::set<std::string>> hosted = list_broker_sessions(target.broker_socket);
  const std::vector<std::string> names = endpoint_names(inputs.root);
  std::vector<std::string> injectable;
  std::map<std::string, std::string> skips;
  for (const std::string& id : names) {
    const fs::path perch = store::nest_perch_path(inputs.root, id);
    auto info = store::read_info_json(perch);
    if (!info) continue;
    if (info->controllable == true) injectable.push_back(id);
    if (info->state != "live_agent" || info->status == kOnline) continue;
    if (hosted && hosted->contains(id)) continue;
    if (auto skip = wake_endpoint(target, inputs, id, perch, *info)) skips.emplace(id, std::move(*skip));
  }
  // A skip the last pass said too is left unsaid: the endpoint stands as it
  // stood. One that stopped skipping meanwhile is said again next time.
  for (const auto& [id, line] : skips) {
    const auto said = target.wake_skips->find(id);
    if (said == target.wake_skips->end() || said->second != line) target.emit(line);
  }
  *target.wake_skips = std::move(skips);

  // Stale worker children.
  const std::uint64_t ttl = store::clamp_worker_max_age(settings.worker_reap_ttl_secs);
  const std::uint64_t now = daemon::unix_now_secs();
  for (const std::string& id : names) {
    const fs::path perch = store::nest_perch_path(inputs.root, id);
    std::error_code ec;
    if (!fs::exists(perch / "nested", ec)) continue;
    const bool alive = store::perch_is_live(perch);
    for (const std::string& child : store::sweep_nested_children(inputs.root, id, alive, ttl, now)) {
      target.emit(fmt::format("WORKER_REAPED:{} (parent {}, alive={})", child, id, alive));
    }
  }

  // Pending spool messages of hosted endpoints.
  for (const std::string& id : injectable) {
    if (daemon::perch_has_pending_messages(id, inputs.root)) {
      (void)daemon::drain_spool_to_endpoint(id, inputs.root, target.broker_socket);
    }
  }
}

void run_reconcile_startup(const ReconcileTarget& target, const ReconcileInputs& inputs) {
  sweep_legacy_psyche(inputs, target.emit);
  gc_live_binaries(inputs.root, target.emit);
  resume_after_restart(target, inputs);
}

void run_reconcile_pass(const ReconcileTarget& target, const ReconcileInputs& inputs, PsycheHostTable& table,
                        const store::DaemonConfig& settings, proto::BrainStartReason reason) {
  if (auto hosted = list_broker_sessions(target.broker_socket)) {
    (void)clear_stale_control(inputs.root, *hosted, target.emit,
                              [&] { return list_broker_sessions(target.broker_socket); });
  }
  wake_recorded_sessions(target, inputs, table, settings, reason);
}

void reconcile_live_hosts(const ReconcileTarget& target, const std::shared_ptr<std::atomic<bool>>& stop,
                          proto::BrainStartReason reason) {
  PsycheHostTable table;
  run_reconcile_startup(target, ReconcileInputs::load());
  startup_resume_gate().settle();
  while (!stop->load()) {
    if (std::getenv(kReconcileDisableVariable) != nullptr) {
      std::this_thread::sleep_for(kSlice);
      continue;
    }
    run_reconcile_pass(target, ReconcileInputs::load(), table, store::load_daemon_config(), reason);
    for (auto waited = 0ms; waited < kPassPause && !stop->load(); waited += kSlice) std::this_thread::sleep_for(kSlice);
  }
}

void start_live_host_reconcile(daemon::BrainStartReason reason) {
  auto socket = proto::broker_socket_name();
  if (!socket) {
    daemon::write_stderr_line(fmt::format("LIVEHOST_RECONCILE_FAIL: broker socket: {}", socket.error().message()));
    return;
  }
  ReconcileTarget target{*socket, daemon::write_stderr_line};
  // Begun before the dispatcher serves anything: an attach that comes
  // first waits for the sessions this start brings back.
  startup_resume_gate().begin();
  if (!platform::start_detached_thread([target = std::move(target), reason = anchor_reason(reason)] {
        reconcile_live_hosts(target, std::make_shared<std::atomic<bool>>(false), reason);
      })) {
    startup_resume_gate().settle();
    daemon::write_stderr_line("LIVEHOST_RECONCILE_FAIL: cannot start the reconcile thread");
  }
}

}  // namespace kyt::brain
