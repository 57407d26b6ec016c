#include "kyt/endpoint/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/helpfmt.h"
#include "kyt-cli/hosted_session_end.h"
#include "kyt-cli/listing_helpers.h"
#include "kyt-delivery/harness_host.h"
#include "kyt-identity/home_subnet.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-ipc/connect_broker.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-store/home_door.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/nudge_files.h"
#include "kyt-store/perch_store.h"
#include "kyt-context/project_identity.h"
#include "kyt-store/recent_projects.h"
#include "kyt-store/session_log.h"
#include "kyt-store/time_texts.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

namespace fs = std::filesystem;

constexpr int kLiveSessionAsks = 166;
constexpr std::chrono::milliseconds kLiveSessionPause{150};
// One bound for the whole wait's conversation (166 asks, 165 pauses).
constexpr std::chrono::seconds kLiveSessionWaitBound{60};
constexpr std::size_t kResumeLookBack = 64;
// The first moment of a started program: one that ends within it (a command
// that cannot run, a shell's syntax error) is reported as ended, not started.
constexpr std::chrono::milliseconds kFirstMoment{200};
constexpr std::chrono::milliseconds kFirstMomentPoll{10};
constexpr std::chrono::seconds kSessionLetGo{2};

void err_line(const std::string& text) { print_err(text + "\n"); }

std::string trimmed_lower(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  text.erase(0, start);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The attach client; RC_FAIL with its error.
int attach(const std::string& id, bool view, bool just_started) {
  std::expected<void, std::string> attached = kRcAttachClient(id, view ? "viewer" : "control", just_started);
  if (!attached) {
    err_line(fmt::format("RC_FAIL:{}: {}", id, attached.error()));
    return 1;
  }
  return 0;
}

// True when the broker already hosts a session for the id; a broker that
// cannot be reached counts as none (the spawn reports its own error).
bool already_live(const std::string& id) { return daemon::endpoint_hosted_here(id); }

// Whether the endpoint's record reads offline: with a session hosted, a
// `kyt endpoint stop` unregistered it and left its program running, so the
// endpoint takes no messages.
bool recorded_offline(const std::string& id) {
  auto info = store::read_info_json(store::perch_dir(id));
  return info && info->status == std::optional<std::string>("offline");
}

struct SessionChoice {
  std::string session_id;
  bool resume = false;
};

SessionChoice choose_session(const EndpointRunInputs& in) {
  if (!in.resume) return {daemon::new_provisional_session_id(), false};
  if (!daemon::is_provisional_session_id(*in.resume)) return {*in.resume, true};
  const auto entries = store::last_session_entries(store::perch_dir(in.id), kResumeLookBack);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!daemon::is_provisional_session_id(it->session_id)) return {it->session_id, true};
  }
  err_line(fmt::format(
      "RESUME_NO_HARNESS_SESSION:{}: no harness-reported session to resume (only a spawn provisional on record) "
      "— starting a FRESH session",
      in.id));
  return {daemon::new_provisional_session_id(), false};
}

std::optional<std::string> working_folder(const EndpointRunInputs& in, bool resume) {
  if (in.cwd) return in.cwd;
  if (resume) {
    if (auto info = store::read_info_json(store::perch_dir(in.id)); info && info->cwd) return info->cwd;
  }
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return std::nullopt;
  return here.string();
}

// The project key of the working folder, when there is one.
std::optional<std::string> project_key_of(const std::optional<std::string>& cwd) {
  if (!cwd) return std::nullopt;
  std::string key = store::project_key(*cwd);
  if (key.empty()) return std::nullopt;
  return key;
}

// The home subnet of a new endpoint, the subnets recently chosen for the
// working folder's project proposed first; an exit code when the run ends
// here.
std::expected<std::optional<std::string>, int> choose_home(const EndpointRunInputs& in,
                                                           const std::optional<std::string>& project) {
  const store::SubnetStore subnets = store::SubnetStore::load();
  std::vector<std::string> names;
  for (const auto& s : subnets.subnets) names.push_back(s.name);
  auto home = store::resolve_home_subnet(names, in.subnet ? std::optional<std::string_view>(*in.subnet)
                                                          : std::nullopt);
  if (home) return *home;
  if (home.error().kind == store::HomeSubnetError::Kind::NotMember) {
    err_line(fmt::format(
        "ENDPOINT_RUN_NOT_MEMBER:{}: not a member of subnet '{}' — cannot home an endpoint there (kyt subnet list)",
        in.id, home.error().requested));
    return std::unexpected(2);
  }
  const std::vector<std::string> ordered =
      order_by_preference(home.error().subnets, store::load_recent_home_subnets(project));
  const bool interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
  if (!interactive) {
    err_line(fmt::format(
        "MULTI_SUBNET_HOME:{}: this node holds {} subnets ({}) — pass --subnet <name> (home is assigned at "
        "creation, no guessing)",
        in.id, ordered.size(), join_items(ordered)));
    return std::unexpected(1);
  }
  print_err(fmt::format("Proposed endpoint:\n  id      = {}\n  adapter = {}\n  home    = {}\nOk to proceed? [Y/n] ",
                        in.id, in.adapter, ordered.front()));
  std::string answer;
  char buf[256];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
    answer += buf;
    if (answer.ends_with('\n')) break;
  }
  const std::string word = trimmed_lower(answer);
  if (word == "n" || word == "no") {
    err_line(fmt::format("MULTI_SUBNET_HOME:{}: cancelled — re-run with --subnet <name> ({})", in.id,
                         join_items(ordered)));
    return std::unexpected(0);
  }
  return ordered.front();
}

// Writes the perch skeleton of a new endpoint; an error text on failure.
std::expected<void, std::string> write_skeleton(const EndpointRunInputs& in, const std::optional<std::string>& cwd,
                                                const std::optional<std::string>& home) {
  const fs::path perch = store::perch_dir(in.id);
  store::InfoJson info = store::InfoJson::new_record(in.id, std::to_string(store::unix_seconds_now()),
                                                     static_cast<std::uint32_t>(::getpid()), "", "live_agent");
  info.cwd = cwd;
  info.adapter = in.adapter;
  info.home_subnet = home;
  if (home) {
    (void)store::VisibilityStore::update(
        [&](store::VisibilityStore& v) { return v.seed_sync_subnets(in.id, *home); });
  }
  std::error_code ec;
  platform::make_dirs(perch, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto written = store::write_info_json(perch, info); !written) return std::unexpected(written.error().message());
  (void)store::set_info_status(perch, "unbound");
  return {};
}

// Whether the record is still the one this run wrote for its spawn: no
// other run or harness has taken it over since.
bool spawned_by_this_run(const store::InfoJson& info) {
  return info.status == std::optional<std::string>("unbound") &&
         info.pid.number() == static_cast<std::uint32_t>(::getpid());
}

// Takes back the record a failed run made: an unbound record whose run has
// ended reads, at the next daemon start, as a session the old broker held,
// and would be brought up. Kept when it is no longer the skeleton of this
// run (another run or the harness took it over) or a session of it is live.
void roll_back_skeleton(const std::string& id) {
  const fs::path perch = store::perch_dir(id);
  auto info = store::read_info_json(perch);
  if (!info || !spawned_by_this_run(*info)) return;
  if (already_live(id)) return;
  (void)store::remove_home_tree(perch);
}

}  // namespace

RunTarget resolve_run_target(const std::optional<std::string>& adapter, const std::optional<std::string>& id) {
  if (adapter && id) return {RunTarget::Direct{*adapter, *id}};
  if (adapter) return {RunTarget::Picker{adapter, std::nullopt}};
  if (id) {
    if (proto::validate_endpoint_id(*id)) {
      auto info = store::read_info_json(store::perch_dir(*id));
      if (info && info->adapter) return {RunTarget::Direct{*info->adapter, *id}};
    }
    return {RunTarget::Picker{std::nullopt, id}};
  }
  return {RunTarget::Picker{}};
}

std::vector<std::string> order_by_preference(std::vector<std::string> candidates,
                                             const std::vector<std::string>& preferences) {
  std::vector<std::string> out;
  auto taken = [&](const std::string& n) { return std::find(out.begin(), out.end(), n) != out.end(); };
  for (const std::string& p : preferences) {
    if (!taken(p) && std::find(candidates.begin(), candidates.end(), p) != candidates.end()) out.push_back(p);
  }
  for (std::string& c : candidates) {
    if (!taken(c)) out.push_back(std::move(c));
  }
  return out;
}

std::optional<SpawnMark> mark_spawning(const fs::path& perch, std::string_view adapter) {
  auto lock = store::lock_info(perch);
  if (!lock) return std::nullopt;
  auto info = store::read_info_json(perch);
  if (!info) return std::nullopt;
  SpawnMark before{info->status, info->pid, info->started, info->rest_state, info->dormant_since_ms, info->adapter};
  info->status = "unbound";
  // The program runs under this adapter: its harness binds under it, and a
  // daemon start after a kill brings it back under it. A recorded profile
  // of the same adapter stays, as a bind keeps it.
  const std::string_view recorded = info->adapter ? std::string_view(*info->adapter) : std::string_view();
  if (recorded.substr(0, recorded.find(':')) != adapter || recorded.find(':') == std::string_view::npos)
    info->adapter = std::string(adapter);
  info->pid = store::PidValue{static_cast<std::uint32_t>(::getpid())};
  info->started = std::to_string(store::unix_seconds_now());
  // A run brings the endpoint back: one that a shutdown or suspend left
  // resting is active again, here and in what the other machines are told.
  info->rest_state = std::string(store::rest_state_text(store::RestState::Active));
  info->dormant_since_ms = std::nullopt;
  if (!store::InfoJson::write(perch, *info)) return std::nullopt;
  return before;
}

void unmark_spawning(const fs::path& perch, const SpawnMark& before) {
  auto lock = store::lock_info(perch);
  if (!lock) return;
  auto info = store::read_info_json(perch);
  if (!info || !spawned_by_this_run(*info)) return;
  info->status = before.status;
  info->pid = before.pid;
  info->started = before.started;
  info->rest_state = before.rest_state;
  info->dormant_since_ms = before.dormant_since_ms;
  info->adapter = before.adapter;
  (void)store::InfoJson::write(perch, *info);
}

// Whether the program `pid` ended within its first moment.
bool ended_at_once(std::uint32_t pid) {
  const auto until = std::chrono::steady_clock::now() + kFirstMoment;
  for (;;) {
    if (!platform::pid_alive(pid)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kFirstMomentPoll);
  }
}

bool wait_for_live_session(std::string_view endpoint) {
  auto client = daemon::connect_broker_for_query(kLiveSessionWaitBound);
  if (!client) return false;
  for (int ask = 1; ask <= kLiveSessionAsks; ++ask) {
    auto found = daemon::find_endpoint_session(*client, endpoint);
    if (!found) return false;  // the connection is gone or timed out
    if (found->has_value()) return true;
    if (ask < kLiveSessionAsks) std::this_thread::sleep_for(kLiveSessionPause);
  }
  return false;
}

int cmd_endpoint_run(const EndpointRunInputs& in) {
  if (auto valid = proto::validate_endpoint_id(in.id); !valid) {
    err_line(fmt::format("INVALID_ID:{}: {}", in.id, valid.error().message()));
    return 2;
  }
  auto adapter = runtime::load_adapter(store::adapters_dir(), in.adapter);
  // A registration that cannot be read is not an unregistered adapter.
  if (!adapter && adapter.error().kind == runtime::AdapterError::Kind::io && !adapter.error().not_found) {
    err_line(fmt::format("ENDPOINT_RUN_FAIL:{}: {}", in.id, adapter.error().to_string()));
    return 1;
  }
  if (!adapter) {
    err_line(fmt::format(
        "ENDPOINT_RUN_ADAPTER_UNREGISTERED:{}: not an active registered harness adapter / valid profile on this "
        "node ({}; kyt adapter list)",
        in.adapter, adapter.error().to_string()));
    return 1;
  }
  if (adapter->manifest.adapter.kind != runtime::AdapterKind::harness) {
    err_line(fmt::format(
        "ENDPOINT_RUN_NOT_HARNESS:{}: not a kind=\"harness\" adapter — `endpoint run` brings up harness endpoints "
        "(shells use `shell spawn`)",
        in.adapter));
    return 1;
  }
  const SessionChoice session = choose_session(in);

  if (auto up = daemon::ensure_daemon(); !up) {
    err_line(fmt::format("ENDPOINT_RUN_DAEMON_FAIL:{}: {}", in.id, up.error().message));
    return 1;
  }
  // The program a soft stop left running is ended, so that the endpoint
  // comes back online with a program of this run.
  if (recorded_offline(in.id) && already_live(in.id) && !end_hosted_session(in.id, SessionEnd::ToRestart)) return 1;
  if (already_live(in.id)) {
    if (in.start) {
      err_line(render_help_markdown(
          fmt::format("ENDPOINT_ALREADY_LIVE:{0} (a live session is already running; attach with `kyt rc {0}` — not "
                      "spawning a duplicate)",
                      in.id),
          stderr_color_enabled()));
      return 0;
    }
    err_line(fmt::format(
        "ENDPOINT_ALREADY_LIVE:{}: a live session is already running — attaching to it (not spawning a duplicate)",
        in.id));
    return attach(in.id, in.view, true);
  }

  const std::optional<std::string> cwd = working_folder(in, session.resume);
  const fs::path perch = store::perch_dir(in.id);
  std::error_code ec;
  const auto info_kind = store::home_entry_kind(perch / "info.json");
  const bool has_info = !info_kind || *info_kind;
  // What this run made or changed is taken back when the run fails.
  std::optional<SpawnMark> marked;
  const auto failed = [&in, &marked, made = !has_info] {
    if (made) roll_back_skeleton(in.id);
    if (marked && !already_live(in.id)) unmark_spawning(store::perch_dir(in.id), *marked);
    return 1;
  };
  if (!has_info) {
    const std::optional<std::string> project = project_key_of(cwd);
    auto home = choose_home(in, project);
    if (!home) return home.error();
    if (auto made = write_skeleton(in, cwd, *home); !made) {
      err_line(fmt::format("ENDPOINT_RUN_SKELETON_FAIL:{}: {}", in.id, made.error()));
      return 1;
    }
    if (*home) store::record_recent_home(project, **home);
  } else if (!store::read_info_json(perch)) {
    // An existing record that does not read is never overwritten.
    err_line(fmt::format("ENDPOINT_RUN_SKELETON_FAIL:{}: {} exists but cannot be read", in.id,
                         (perch / "info.json").string()));
    return 1;
  } else {
    marked = mark_spawning(perch, in.adapter);
    // The other machines learn at once that it is no longer resting.
    if (marked) store::touch_advertise_now();
  }
  if (cwd) store::record_recent_project(in.id, *cwd);

  auto socket = proto::broker_socket_name();
  if (!socket) {
    err_line(fmt::format("ENDPOINT_RUN_FAIL:{}: broker connect: {}", in.id, socket.error().message()));
    return failed();
  }
  std::optional<fs::path> adapter_dir;
  if (!adapter->record.source_dir.empty()) adapter_dir = fs::path(adapter->record.source_dir);
  auto spawned = daemon::host_harness(*socket, in.id, in.adapter, session.session_id, *adapter, cwd, session.resume,
                                      adapter_dir, store::node_label_or_default(std::nullopt));
  if (!spawned) {
    err_line(fmt::format("ENDPOINT_RUN_FAIL:{}: {}", in.id, spawned.error().message()));
    return failed();
  }
  err_line(fmt::format("ENDPOINT_RUN:{} adapter={} session={} pid={}", in.id, in.adapter, session.session_id,
                       spawned->pid ? std::to_string(*spawned->pid) : std::string("-")));
  if (spawned->pid && ended_at_once(*spawned->pid)) {
    // The broker lets go of the ended session before its record is taken
    // back (its end writes the record).
    const auto settled = std::chrono::steady_clock::now() + kSessionLetGo;
    while (already_live(in.id) && std::chrono::steady_clock::now() < settled)
      std::this_thread::sleep_for(kFirstMomentPoll);
    // A daemon stop that came as the program started ended it: the stop
    // noted the session, and the next start brings it back.
    if (!daemon::probe_daemon()) {
      err_line(fmt::format(
          "ENDPOINT_RUN_CUT:{0}: a daemon stop ended the program (pid {1}) as it started — the next daemon start "
          "brings it back",
          in.id, *spawned->pid));
      return 0;
    }
    err_line(fmt::format(
        "ENDPOINT_RUN_FAIL:{0}: the program (pid {1}) ended as soon as it started, so nothing was brought up — "
        "unless a daemon stop ended it, run the [session.{3}] command of adapter {2} by hand to see why",
        in.id, *spawned->pid, in.adapter, session.resume ? "resume" : "self"));
    // The record the broker wrote for the program no longer reads as this
    // run's skeleton: a record this run made goes all the same, unless a
    // session of the endpoint came up meanwhile.
    if (!has_info && !already_live(in.id)) (void)store::remove_home_tree(perch);
    return failed();
  }
  if (in.start) {
    err_line(render_help_markdown(fmt::format("ENDPOINT_RUN_STARTED:{0} (attach with `kyt rc {0}`)", in.id),
                                  stderr_color_enabled()));
    return 0;
  }
  if (!wait_for_live_session(in.id)) {
    err_line(fmt::format(
        "ENDPOINT_RUN_SESSION_TIMEOUT:{0}: no attachable broker session within {1}s — not attaching (check `kyt "
        "endpoint list`; retry with `kyt rc {0}`)",
        in.id, 25));
    return 1;
  }
  return attach(in.id, in.view, true);
}

int cmd_endpoint_run_action(const EndpointAction::Run& a) {
  if (a.id) {
    if (auto valid = proto::validate_endpoint_id(*a.id); !valid) {
      err_line(fmt::format("INVALID_ID:{}: {}", *a.id, valid.error().message()));
      return 2;
    }
  }
  RunTarget target = resolve_run_target(a.adapter, a.id);
  if (auto* direct = std::get_if<RunTarget::Direct>(&target.target)) {
    return cmd_endpoint_run(EndpointRunInputs{direct->adapter, direct->id, a.resume, std::nullopt, a.start, a.attach,
                                              a.view, a.subnet});
  }
  const auto& picker = std::get<RunTarget::Picker>(target.target);
  return kEndpointPicker(picker.adapter, picker.id);
}

std::expected<EndpointAction::Run, CliError> EndpointAction::Run::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Run{r.opt_text("adapter"), r.opt_text("id"), r.flag("create"), r.opt_text("resume"),
                    r.flag("start"), r.flag("attach"), r.flag("view"), r.opt_text("subnet")});
}

}  // namespace kyt::cli
