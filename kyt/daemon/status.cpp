// `kyt daemon status` (and bare `kyt daemon`): the node's one-screen health
// view, as text or as one JSON object. It reads the data home and asks the
// running broker three questions; it never starts the daemon.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/helpfmt.h"
#include "kyt-cli/local_perches.h"
#include "kyt-cli/removal_notice.h"
#include "kyt-cli/subnet_node_ids.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-daemon/daemon_main.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-daemon/unlanded_swap.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/peer_addr_store.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/subnet_state_reads.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/brain_ready.h"
#include "kyt-ipc/brain_restarts.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-ipc/conn_gate.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/daemon_log.h"
#include "kyt-ipc/daemon_manager.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-ipc/pump_heartbeat.h"
#include "kyt-json/json_value.h"
#include "kyt-json/json_writer.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/record_file.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/node_key.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-store/daemon_settings.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"
#include "kyt/command_table.h"
#include "kyt/self_update/daemon_status.h"
#include "kyt/update/commands.h"

namespace kyt::cli {

namespace {

// What the running broker said about its image.
enum class ImageAnswer {
  Failed,    // unreachable, or the question failed
  Refused,   // answered "error": it predates version reporting
  Reported,  // answered with its version
};

struct StatusFacts {
  bool running = false;
  // The daemon holds the data home but its seed socket does not answer: its
  // sockets are gone (it has served) or not made yet (it is starting).
  bool unreachable = false;
  // Why its sockets cannot be found, when its record of them is to blame.
  std::optional<std::string> record_problem;
  bool starting = false;
  // A `kyt daemon stop` is under way.
  bool stopping = false;
  std::optional<std::string> pid;
  // The process that answered on the broker socket (the kernel's word).
  std::optional<std::uint32_t> broker_pid;
  std::optional<bool> net_enabled;  // the broker's answer to net-status
  std::optional<store::NodeKeyError> node_key_problem;  // why the key file cannot be used
  bool pid_garbage = false;                              // daemon.pid holds no process id
  std::optional<proto::StallEvictsReply> stall;
  ImageAnswer image = ImageAnswer::Failed;
  std::string image_version;
  // The broker turned the status query away at its connection limit: what
  // it said after kRefusedAtLimit.
  std::optional<std::string> refused_at_limit;
  std::optional<std::uint64_t> heartbeat;
  std::vector<SubnetCounts> subnets;
  // "cannot read <path>: <OS error>" when the subnets could not be read.
  std::optional<std::string> subnets_unreadable;
  // The subnets whose members removed this node.
  std::vector<std::string> removed;
  std::vector<LocalPerch> perches;
  // "cannot read <folder>: <OS error>" when the perches could not be listed.
  std::optional<std::string> perches_unreadable;
  // Network stores that did not decode: the roster left in place, and the
  // copies set aside since the daemon started (or by this status).
  std::vector<std::string> damaged_stores;
  // The running broker's brain keeps ending on its own.
  std::optional<daemon::BrainRestarts> restarts;
  // A brain process runs under the broker now.
  bool brain_running = false;
  // The releases whose failed builds, kept beside the installed kyt after a
  // rollback, the broker and its brain run.
  std::optional<std::uint64_t> broker_quarantined;
  std::optional<std::uint64_t> brain_quarantined;
  // Whether the broker and its brain run the installed build (by the bytes
  // /proc/<pid>/exe names); none when that process cannot be looked at.
  std::optional<bool> broker_runs_installed;
  std::optional<bool> brain_runs_installed;
  UpdateStatus update;  // the last self-update
};

std::optional<std::string> read_pid_text() {
  auto text = platform::read_record(daemon::daemon_pid_path());
  if (!text) return std::nullopt;
  const std::string raw = proto::utf8_lossy(*text);
  const std::string_view trimmed = proto::trim_white_space(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A process id as daemon.pid holds it: decimal digits naming a number from
// 1 to 2^32 - 1.
bool is_process_id(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value != 0 && value <= 0xFFFFFFFFu;
}

std::string pid_garbage_text() {
  return fmt::format("{} does not hold a process id", daemon::daemon_pid_path().string());
}

// The three questions, in order, on one connection.
// What the broker said when it turned this client away at its connection
// limit (after kRefusedAtLimit), or none. `failed` is the first request's
// error: the refusal itself, or a write that met the closed socket while the
// refusal still waits to be read.
std::optional<std::string> limit_detail(std::string_view message) {
  if (!message.starts_with(daemon::kRefusedAtLimit)) return std::nullopt;
  std::string_view detail = message.substr(daemon::kRefusedAtLimit.size());
  if (detail.starts_with(": ")) detail.remove_prefix(2);
  return std::string(detail);
}

std::optional<std::string> refusal_at_limit(daemon::BrokerClient& client, const daemon::BrokerError& failed) {
  if (auto detail = limit_detail(failed.message)) return detail;
  auto pending = client.read_event(std::chrono::steady_clock::now());
  const auto* error = pending ? std::get_if<proto::ErrorEvent>(&*pending) : nullptr;
  return error ? limit_detail(error->message) : std::nullopt;
}

void ask_broker(StatusFacts& facts) {
  auto client = daemon::connect_broker_for_query();
  if (!client) {
    // Turned away before the greeting was written.
    facts.refused_at_limit = limit_detail(client.error().message);
    return;
  }
  auto net = client->net_status();
  if (!net) {
    facts.refused_at_limit = refusal_at_limit(*client, net.error());
    if (facts.refused_at_limit) return;
  }
  facts.broker_pid = client->broker_pid();
  if (net) facts.net_enabled = net->enabled;
  if (auto stall = client->stall_evicts(); stall && *stall) facts.stall = **stall;
  if (auto image = client->broker_image()) {
    if (*image) {
      facts.image = ImageAnswer::Reported;
      facts.image_version = **image;
    } else {
      facts.image = ImageAnswer::Refused;
    }
  }
}

std::vector<SubnetCounts> subnet_rows(std::vector<std::string>& removed) {
  const store::SubnetStore subnets = store::SubnetStore::load();
  if (subnets.subnets.empty()) return {};
  const auto registries = store::load_registry_snapshots(store::registry_snapshot_dir());
  const store::RosterStore roster = store::RosterStore::load();
  // Only read: the status view never mints a node key.
  const std::optional<std::string> own = store::local_node_id_hex();
  removed = removed_subnets_in(subnets, roster, own);
  return subnet_node_ids(subnets, roster, registries, own);
}

bool removed_from(const StatusFacts& facts, const std::string& subnet) {
  return std::ranges::find(facts.removed, subnet) != facts.removed.end();
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// When the running daemon (`pid`, when known) started: that process's start
// time, else its pid file's modification time.
std::optional<std::uint64_t> daemon_start_ms(const std::optional<std::string>& pid) {
  if (pid && is_process_id(*pid)) {
    if (auto started = platform::process_start_unix_ms(static_cast<platform::Pid>(std::stoul(*pid)))) return started;
  }
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(daemon::daemon_pid_path(), ec);
  if (ec) return std::nullopt;
  const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The roster when it cannot be used (it is never moved), then every store
// copy set aside at or after `since_ms` in the identity and registry folders.
std::vector<std::string> damaged_store_lines(std::uint64_t since_ms) {
  std::vector<std::string> out;
  const auto roster = store::read_json_store<store::RosterStore>(store::roster_path());
  if (roster.state == store::StoreFileState::Damaged || roster.state == store::StoreFileState::Unreadable) {
    out.push_back(fmt::format(
        "{} {} ({}); left in place \u2014 no peer's messages are accepted until it is repaired or removed",
        store::roster_path().string(),
        roster.state == store::StoreFileState::Damaged ? "does not decode" : "could not be read", roster.problem));
  }
  for (const auto& folder : {store::identity_dir(), store::registry_snapshot_dir()}) {
    for (const store::SetAsideCopy& copy : store::set_aside_copies(folder, since_ms))
      out.push_back(fmt::format("{} was set aside as {}", copy.original.string(), copy.copy.string()));
  }
  return out;
}

// Whether a brain process ("<kyt> daemon brain …") runs under the broker
// whose process id is `broker`.
bool brain_runs_under(std::string_view broker) {
  platform::Pid pid = 0;
  const auto [end, ec] = std::from_chars(broker.data(), broker.data() + broker.size(), pid);
  if (ec != std::errc() || end != broker.data() + broker.size() || pid == 0) return false;
  for (const auto& [child, parent] : platform::process_table()) {
    if (parent != pid) continue;
    const auto line = platform::process_command_line(child);
    if (line && line->find(" daemon brain") != std::string::npos) return true;
  }
  return false;
}

// Which of the broker and its brain run a failed build a rollback in the
// install folder kept beside the installed kyt (another data home's trial
// rolled it back while they ran it).
void note_quarantined_builds(StatusFacts& facts, const platform::PlatformResult<std::filesystem::path>& home) {
  const auto exe = platform::started_image_path();
  platform::Pid broker = 0;
  if (!exe || !facts.pid) return;
  const auto [end, ec] = std::from_chars(facts.pid->data(), facts.pid->data() + facts.pid->size(), broker);
  if (ec != std::errc() || broker == 0) return;
  facts.broker_quarantined = daemon::quarantined_build_run_by(broker, *exe);
  if (platform::process_image_path(broker)) facts.broker_runs_installed = platform::process_runs_build(broker, *exe);
  if (!home) return;
  if (const auto brain = daemon::brain_under(*home, broker)) {
    facts.brain_quarantined = daemon::quarantined_build_run_by(*brain, *exe);
    if (platform::process_image_path(*brain))
      facts.brain_runs_installed = platform::process_runs_build(*brain, *exe);
  }
}

// The brain runs the installed build and the broker another one (the one
// the daemon started with): an update the brain was restarted onto, which
// the broker runs only once the whole daemon restarts from the installed kyt.
bool only_brain_runs_installed(const StatusFacts& facts) {
  return facts.broker_runs_installed == false && facts.brain_runs_installed == true && !facts.update.running_kept &&
         !facts.update.broker_runs_rolled_back && !facts.broker_quarantined;
}

// The update line for only_brain_runs_installed, naming the release this
// home applied when it is the installed build.
UpdateStatus brain_only_status() {
  const auto releases = releases_folder();
  const auto exe = platform::started_image_path();
  const auto applied = daemon::read_applied_version(releases);
  const auto installed = exe ? daemon::installed_release_version(releases, *exe) : std::nullopt;
  const bool named = applied && installed == applied;
  const std::string what =
      named ? fmt::format("{} is kept and runs in the daemon's brain", daemon::release_label_in(releases, *applied))
            : std::string("the daemon's brain runs the installed kyt");
  return {"broker-behind", named ? *applied : 0,
          fmt::format("update: {}; the daemon's broker still runs the build the daemon started with, and runs the "
                      "installed build once the daemon restarts (`kyt daemon stop --force`, then `kyt daemon "
                      "start`).",
                      what)};
}

StatusFacts gather() {
  const std::uint64_t began_ms = now_unix_ms();
  StatusFacts facts;
  facts.running = daemon::probe_daemon();
  // The holder of the data home's lock is the daemon, whether or not its
  // sockets answer.
  const auto home = platform::data_home();
  const std::optional<daemon::InstanceHolder> holder =
      home ? daemon::instance_holder(platform::daemon_lock_path(*home)) : std::nullopt;
  if (home && (facts.running || holder)) facts.stopping = daemon::stop_under_way_at(daemon::stop_lock_path(*home));
  if (!facts.running && holder) {
    facts.running = true;
    facts.unreachable = true;
    facts.record_problem = daemon::sockets_record_problem(*home);
    facts.starting = !daemon::holder_has_served(*holder, daemon::daemon_pid_file(*home));
    facts.pid = std::to_string(holder->pid);
  } else if (facts.running) {
    ask_broker(facts);
    // The daemon is the process that holds the data home's lock, else the
    // one that answers on its socket; daemon.pid is only a record of it (a
    // data home put back from a copy holds an earlier daemon's).
    const std::optional<std::string> recorded = read_pid_text();
    facts.pid_garbage = recorded && !is_process_id(*recorded);
    if (holder) {
      facts.pid = std::to_string(holder->pid);
    } else if (facts.broker_pid) {
      facts.pid = std::to_string(*facts.broker_pid);
    } else if (!facts.pid_garbage) {
      facts.pid = recorded;
    }
    if (facts.net_enabled == false) facts.node_key_problem = store::node_key_problem();
    facts.brain_running = facts.pid && brain_runs_under(*facts.pid);
    note_quarantined_builds(facts, home);
    facts.heartbeat = daemon::read_pump_heartbeat();
    // Only the running broker's own account counts.
    if (home) {
      auto restarts = daemon::read_brain_restarts(daemon::brain_restarts_path_in(*home));
      if (restarts && facts.pid && std::to_string(restarts->broker_pid) == *facts.pid && restarts->count >= 2)
        facts.restarts = std::move(restarts);
    }
  }
  facts.update = read_update_status(facts.running);
  if (facts.update.phase.empty() && only_brain_runs_installed(facts)) facts.update = brain_only_status();
  facts.subnets_unreadable = store::unreadable_subnet_state();
  if (!facts.subnets_unreadable) facts.subnets = subnet_rows(facts.removed);
  // Reading the peer addresses sets a damaged file aside, as the daemon would.
  (void)store::PeerAddrStore::load();
  if (auto perches = list_local_perches()) {
    facts.perches = std::move(*perches);
  } else {
    facts.perches_unreadable = std::move(perches.error());
  }
  const std::optional<std::uint64_t> started = facts.running ? daemon_start_ms(facts.pid) : std::nullopt;
  facts.damaged_stores = damaged_store_lines(started.value_or(began_ms));
  return facts;
}

std::string pump_line(std::optional<std::uint64_t> heartbeat) {
  if (!heartbeat) return "peer pump: no heartbeat recorded";
  const std::uint64_t now = now_unix_ms();
  const std::uint64_t age = daemon::pump_heartbeat_age_ms(*heartbeat, now);
  const auto period = static_cast<std::uint64_t>(store::load_daemon_config().registry_pump_period_ms.count());
  if (daemon::pump_stalled(*heartbeat, now, period)) {
    return fmt::format(
        "peer pump: STALLED (last tick {}s ago — advertising/connecting is not running; restart the daemon)",
        age / 1000);
  }
  return fmt::format("peer pump: live (last tick {}s ago)", age / 1000);
}

// The quarantined build of `release` beside the installed kyt, as a path.
std::string quarantined_name(std::uint64_t release) {
  const auto exe = platform::started_image_path();
  return proto::terminal_safe_line(
      proto::utf8_lossy(daemon::quarantined_build_path(exe.value_or("kyt"), release).native()));
}

std::string image_line(const StatusFacts& facts) {
  const std::string_view installed = kProgramVersion;
  if (facts.refused_at_limit) {
    return fmt::format(
        "broker image: not reported — the broker refused this query at its connection limit ({}); try again once "
        "some of its connections close.",
        *facts.refused_at_limit);
  }
  if (facts.image != ImageAnswer::Reported) {
    return fmt::format(
        "broker image: not reported (the running daemon predates version reporting, or could not be queried) — if "
        "it is older than the installed {}, restart it with `kyt daemon stop --force` then `kyt daemon start` to "
        "load {} (hosted sessions come back).",
        installed, installed);
  }
  if (facts.update.running_kept) {
    // This command is the previous build the update kept: the installed
    // `kyt` is the new one.
    return fmt::format("broker image: {} (running) — the installed kyt is the update on trial; this command runs "
                       "the previous build kept beside it.",
                       facts.image_version);
  }
  if (facts.update.broker_runs_rolled_back) {
    // Whatever version it reports, the broker runs the rolled-back build's
    // bytes, not the installed previous build.
    return fmt::format("broker image: {} (running) \u2014 the build of {}, which was rolled back; installed is {}, "
                       "the previous build: `kyt daemon stop --force`, then `kyt daemon start`, runs it in every "
                       "daemon process.",
                       facts.image_version, facts.update.rolled_back_label, installed);
  }
  if (facts.broker_quarantined) {
    // Whatever version it reports, the broker runs a build that was put
    // out of use in this folder, not the installed one.
    const std::uint64_t release = *facts.broker_quarantined;
    return fmt::format("broker image: {} (running) \u2014 the build of {}, which was rolled back in this install "
                       "folder{}; it stays there as {} while a process runs it. Installed is {}: `kyt daemon stop "
                       "--force`, then `kyt daemon start`, runs the installed build in every daemon process.",
                       facts.image_version, daemon::release_label_in(releases_folder(), release),
                       facts.brain_quarantined == release ? " (the brain runs it too)" : "",
                       quarantined_name(release), installed);
  }
  if (only_brain_runs_installed(facts)) {
    return fmt::format("broker image: {} (running) \u2014 the build the daemon started with, not the installed kyt "
                       "({}), which its brain runs; the broker runs the installed build once the daemon restarts.",
                       facts.image_version, installed);
  }
  if (facts.broker_runs_installed.value_or(facts.image_version == installed))
    return fmt::format("broker image: {} (matches installed)", installed);
  return fmt::format(
      "broker image: {} (running) — installed is {}; the daemon is still on the previous version, so "
      "daemon-coordinated features run {} until it restarts: `kyt daemon stop --force`, then `kyt daemon start`, "
      "restarts it on the installed build; hosted sessions come back on the new version.",
      facts.image_version, installed, facts.image_version);
}

// A brain that runs a failed build a rollback kept, under a broker that
// does not: the line that says so.
std::optional<std::string> brain_image_line(const StatusFacts& facts) {
  if (!facts.brain_quarantined || facts.broker_quarantined == facts.brain_quarantined) return std::nullopt;
  const std::uint64_t release = *facts.brain_quarantined;
  return fmt::format("brain image: the build of {}, which was rolled back in this install folder; it stays there "
                     "as {} while a process runs it, and the brain runs the installed build once it restarts "
                     "(`kyt daemon stop --force`, then `kyt daemon start`).",
                     daemon::release_label_in(releases_folder(), release), quarantined_name(release));
}

std::string restarts_line(const daemon::BrainRestarts& r) {
  return fmt::format(
      "brain: keeps restarting — {} unplanned restarts since {} (last: {}); the daemon log ({}) has each one. "
      "If this began with an update, `kyt update --help` gives the way back to the previous build.",
      r.count, utc_text(r.since_ms), proto::terminal_safe_line(r.last),
      proto::terminal_safe_line(proto::utf8_lossy(daemon::stderr_log_path().native())));
}

std::string manager_line() {
  auto manager = daemon::daemon_manager();
  if (manager->is_installed()) {
    return fmt::format("managed-by: {} ({})", manager->manager_name(), manager->is_active() ? "active" : "inactive");
  }
  if (auto note = manager->unmanaged_note()) return fmt::format("managed-by: manual — {}", *note);
  return "managed-by: manual (no registered service)";
}

std::string status_text(const StatusFacts& facts) {
  std::string out;
  const auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  const std::string pid_text = facts.pid ? fmt::format(" (pid {})", *facts.pid) : std::string();
  if (!facts.running) {
    line(render_help_markdown("daemon: not running (`kyt daemon start` starts it, as do `kyt endpoint run`, `kyt api …`, `kyt subnet "
                              "create` and `kyt subnet join`; `kyt daemon status` and `kyt endpoint list` do not)",
                              stdout_color_enabled()));
  } else if (facts.stopping) {
    line(fmt::format("daemon: stopping{} — a `kyt daemon stop` is under way", pid_text));
  } else if (facts.starting) {
    line(fmt::format("daemon: starting{}", pid_text));
  } else if (facts.unreachable && facts.record_problem) {
    line(fmt::format("daemon: running{} — its sockets cannot be found: {}; it writes that record again once it can, "
                     "and `kyt daemon stop` still stops it",
                     pid_text, proto::terminal_safe_line(*facts.record_problem)));
  } else if (facts.unreachable) {
    line(fmt::format(
        "daemon: running{} — its sockets are gone (its runtime folder was removed or moved); it makes them again "
        "once it can, and `kyt daemon stop` still stops it",
        pid_text));
  } else {
    if (facts.pid_garbage) {
      line(facts.pid ? fmt::format("daemon: running (pid {} \u2014 {})", *facts.pid, pid_garbage_text())
                     : fmt::format("daemon: running (pid unknown: {})", pid_garbage_text()));
    } else {
      line(facts.pid ? fmt::format("daemon: running (pid {})", *facts.pid) : std::string("daemon: running"));
    }
    if (facts.net_enabled == false && facts.node_key_problem) {
      // A daemon without its identity never retries: say so as its log does.
      line("connection: no connection — " + store::node_key_unavailable_text(*facts.node_key_problem));
      line("peer pump: waiting on network");
    } else if (facts.net_enabled == false) {
      line("connection: no connection — net endpoint not bound (retrying in background)");
      line("peer pump: waiting on network");
    } else {
      line(pump_line(facts.heartbeat));
    }
    line(image_line(facts));
    if (const auto brain = brain_image_line(facts)) line(*brain);
    if (facts.restarts) line(restarts_line(*facts.restarts));
    if (facts.stall) {
      if (facts.stall->count == 0 && !facts.brain_running) {
        // Nothing to be healthy: the broker starts the brain again by itself.
        line("brain subscribers: none \u2014 no brain process runs under the daemon now; it starts one again by "
             "itself (the daemon log says why the last one ended)");
      } else if (facts.stall->count == 0) {
        line("brain subscribers: healthy (none stall-evicted)");
      } else {
        const std::string last =
            facts.stall->last_ms == 0 ? std::string() : fmt::format(" (last at {} epoch-ms)", facts.stall->last_ms);
        line(fmt::format(
            "brain subscribers: {} stall-evicted since boot{} — a controller was detached because its brain "
            "connection stopped draining (suspended or wedged); control was released so reattach/take could proceed",
            facts.stall->count, last));
      }
    }
  }
  if (!facts.update.line.empty()) line(facts.update.line);
  line(manager_line());
  if (facts.subnets_unreadable) {
    line("subnets: " + proto::terminal_safe_line(*facts.subnets_unreadable));
  } else if (facts.subnets.empty()) {
    line("subnets: (none — this node is standalone)");
  } else {
    line("subnets:");
    for (const SubnetCounts& s : facts.subnets) {
      if (removed_from(facts, s.name)) {
        line(fmt::format("  {}  removed — its members removed this node", s.name));
        continue;
      }
      line(fmt::format("  {}  nodes={} endpoints={}", s.name, s.nodes, s.endpoints));
    }
  }
  for (const std::string& damaged : facts.damaged_stores) line("damaged store: " + damaged);
  if (facts.perches_unreadable) {
    line("local endpoints: " + proto::terminal_safe_line(*facts.perches_unreadable));
  } else if (facts.perches.empty()) {
    line("local endpoints: (none)");
  } else {
    line("local endpoints:");
    for (const LocalPerch& p : facts.perches) {
      // A hosted program that runs but has not bound is neither ready nor
      // alive as a perch: say so, as `endpoint list` and `whoami` do.
      line(fmt::format("  {:<28} {:<14} ready={} alive={}{}", p.id, p.state, p.ready, p.alive,
                       p.unbound ? "  UNBOUND" : ""));
    }
  }
  return out;
}

json::Value status_json(const StatusFacts& facts) {
  json::Value doc = json::Value::object();
  doc.set("running", facts.running);
  doc.set("pid", facts.running && facts.pid ? json::Value(*facts.pid) : json::Value(nullptr));
  if (!facts.running || facts.unreachable) {
    doc.set("net_up", nullptr);
  } else {
    doc.set("net_up", facts.net_enabled.value_or(true));
  }
  doc.set("pump_heartbeat_ms", facts.running && facts.heartbeat ? json::Value(*facts.heartbeat) : json::Value(nullptr));
  doc.set("managed_by", nullptr);
  doc.set("managed_active", nullptr);
  json::Value subnets = json::Value::array();
  for (const SubnetCounts& s : facts.subnets) {
    json::Value row = json::Value::object();
    row.set("name", s.name);
    row.set("nodes", s.nodes);
    row.set("endpoints", s.endpoints);
    if (removed_from(facts, s.name)) row.set("removed", true);
    subnets.push_back(std::move(row));
  }
  doc.set("subnets", std::move(subnets));
  if (facts.subnets_unreadable) doc.set("subnets_unreadable", *facts.subnets_unreadable);
  json::Value perches = json::Value::array();
  for (const LocalPerch& p : facts.perches) {
    json::Value row = json::Value::object();
    row.set("id", p.id);
    row.set("state", p.state);
    row.set("address", p.address ? json::Value(*p.address) : json::Value(nullptr));
    row.set("ready", p.ready);
    row.set("alive", p.alive);
    row.set("unbound", p.unbound);
    perches.push_back(std::move(row));
  }
  doc.set("local_endpoints", std::move(perches));
  if (facts.perches_unreadable) doc.set("local_endpoints_unreadable", *facts.perches_unreadable);
  if (!facts.damaged_stores.empty()) {
    json::Value damaged = json::Value::array();
    for (const std::string& text : facts.damaged_stores) damaged.push_back(json::Value(text));
    doc.set("damaged_stores", std::move(damaged));
  }
  // Said only when so: a daemon on its way out, or one whose sockets cannot
  // be reached (then "starting" tells whether it has served yet).
  if (facts.stopping) doc.set("stopping", true);
  if (facts.unreachable) {
    doc.set("reachable", false);
    doc.set("starting", facts.starting);
  }
  if (!facts.update.phase.empty()) doc.set("update", update_status_json(facts.update));
  if (facts.running) {
    if (facts.image == ImageAnswer::Reported) doc.set("broker_image", facts.image_version);
    if (facts.image != ImageAnswer::Failed) {
      // A broker on a failed build kept after a rollback, or on any file
      // but the installed build, is not on the installed one, whatever
      // version it reports.
      doc.set("broker_stale", facts.image == ImageAnswer::Refused || facts.image_version != kProgramVersion ||
                                  facts.broker_quarantined.has_value() || facts.broker_runs_installed == false);
    }
    if (facts.restarts) {
      doc.set("brain_restarts", facts.restarts->count);
      doc.set("brain_restarting_since_ms", facts.restarts->since_ms);
    }
    if (facts.stall) {
      doc.set("stall_evict_count", facts.stall->count);
      doc.set("stall_evict_last_ms", facts.stall->last_ms);
    }
  }
  return doc;
}

}  // namespace

int cmd_daemon_status(bool json) {
  const StatusFacts facts = gather();
  if (json) {
    if (facts.pid_garbage) print_err("kyt: " + pid_garbage_text() + "\n");
    print_data(json::escape_terminal_controls(json::to_string_pretty(status_json(facts))) + "\n");
  } else {
    print_out(status_text(facts));
  }
  print_removed(facts.removed);
  // A view with a part it could not read is shown, and is not a success.
  const bool whole = !facts.subnets_unreadable && !facts.perches_unreadable;
  return facts.removed.empty() && whole ? 0 : 1;
}

int run_daemon_status(const Invocation& in) { return in.call<DaemonAction::Status>(&cmd_daemon_status, in.json()); }

}  // namespace kyt::cli
