// kyt update apply: install the staged, verified self-update: re-check it
// against the trust and the applied state, swap the executable and have the
// running broker restart its brain on it, or with --finish restart the whole
// daemon onto it.

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/release_http.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-daemon/daemon_hooks.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/rollback_notice.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-identity/release_trust.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/daemon_launch.h"
#include "kyt-ipc/daemon_log.h"
#include "kyt-ipc/daemon_preflight.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-platform/same_file.h"
#include "kyt-platform/step_pause.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-proto/release_check.h"
#include "kyt-shell/shell_host.h"
#include "kyt-store/data_home_paths.h"
#include "kyt/self_update/apply.h"
#include "kyt/self_update/candidate.h"
#include "kyt/update/commands.h"
#include "kyt/self_update/rollback_line.h"
#include "kyt/self_update/stuck_process.h"
#include "kyt/self_update/trial_bound.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

int fail_apply(std::string_view text) { return print_failure("UPDATE_APPLY_FAIL:" + std::string(text)); }

// The rollback line of release `label` with what the broker runs.
std::string rolled_back_text(std::string_view label, BrokerAfterRollback broker, const fs::path& releases,
                             std::uint64_t version, const fs::path& exe) {
  return rolled_back_line(fmt::format("UPDATE_ROLLED_BACK:{} failed to come up and was rolled back", label), label,
                          broker, previous_build_is_another_homes(releases, version, exe));
}

// A new build that cannot even start the daemon failed its trial before the
// trial could begin: when release `version` is still pending, roll it back as
// the daemon would (previous executable back in place, then the record and
// the notice). True once it is recorded as rolled back.
bool roll_back_unstartable(const fs::path& releases, std::uint64_t version) {
  const auto record = daemon::read_applied_state(releases);
  const auto* pending = record ? std::get_if<daemon::AppliedPending>(&*record) : nullptr;
  if (pending == nullptr || pending->version != version) return false;
  daemon::DaemonHooks(std::nullopt, {}, [](std::uint64_t quarantine, std::uint64_t running) {
    daemon::post_rollback_notices(quarantine, running);
  }).roll_back(version, pending->prior_version.value_or(0), pending->rollback_binary,
                "it could not start the daemon (`kyt update apply --finish`)");
  return trial_verdict(releases, version) == TrialVerdict::RolledBack;
}

// Stops the running daemon and waits (kDaemonStopWait) for it to go:
// nullopt once it is gone, else the failure's line, which ends with `then`
// (`then_timed_out` when it did not stop in time).
std::optional<std::string> stop_running_daemon(std::string_view then, std::string_view then_timed_out) {
  const daemon::StopOutcome stop = daemon::request_daemon_stop();
  if (stop.kind == daemon::StopOutcome::Kind::StopFailed)
    return fmt::format("DAEMON_STOP_FAIL: {} \u2014 {}", stop.error.message, then);
  constexpr auto kLookPause = std::chrono::milliseconds(50);
  for (auto i = kDaemonStopWait / kLookPause; i > 0; --i) {
    if (!daemon::probe_daemon()) return std::nullopt;
    std::this_thread::sleep_for(kLookPause);
  }
  return fmt::format("DAEMON_STOP_TIMEOUT: the daemon did not stop within {}s \u2014 {}", kDaemonStopWait.count(),
                     then_timed_out);
}

// The daemon this command started on the new build runs it in its broker
// whatever its trial decided: after a rollback a broker that does not run
// the installed executable `exe` (the previous build again) is restarted
// from it, so that every daemon process runs that build. The rollback's
// line, saying what runs.
int finish_rollback(std::string_view label, const fs::path& releases, std::uint64_t version, const fs::path& exe) {
  // A broker that runs the installed build already (that file, or the same
  // bytes put back in its place: a build that started it from the previous
  // one) runs the previous build again as it is.
  const BrokerAfterRollback broker = broker_after_rollback(releases, version, exe);
  if (broker == BrokerAfterRollback::Installed || broker == BrokerAfterRollback::Stopped)
    return print_failure(rolled_back_text(label, broker, releases, version, exe));
  if (auto failed = stop_running_daemon("the daemon was not restarted onto the previous version",
                                        "the daemon was not restarted onto the previous version")) {
    print_err(*failed + "\n");
    return print_failure(rolled_back_text(label, broker_after_rollback(releases, version, exe), releases, version, exe));
  }
  const daemon::StartOutcome again = daemon::start_daemon();
  if (again.kind == daemon::StartOutcome::Kind::StartFailed)
    print_err(fmt::format("DAEMON_START_FAIL: {}\n", again.error.message));
  return print_failure(rolled_back_text(label, broker_after_rollback(releases, version, exe), releases, version, exe));
}

// Whether this data home's daemon broker runs the installed file `exe`
// itself (started from it, not from a build it replaced); its brains are
// started from that file too.
bool daemon_runs_installed_file(const fs::path& exe) {
  const auto home = platform::data_home();
  if (!home) return false;
  const auto holder = daemon::instance_holder(platform::daemon_lock_path(*home));
  if (!holder) return false;
  return platform::same_file(fs::path(fmt::format("/proc/{}/exe", holder->pid)), exe);
}

}  // namespace

std::expected<UpdateAction::Apply, CliError> UpdateAction::Apply::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Apply{r.flag("finish")});
}

int cmd_update_apply(const UpdateAction::Apply& a) {
  const auto exe_text = platform::started_image_path();
  if (!exe_text) return print_failure("CURRENT_EXE_FAIL: /proc/self/exe cannot be read");
  const fs::path exe(*exe_text);
  const fs::path releases = releases_folder();
  const fs::path keys = release_keys_path();
  const std::string changelog = releases_page();
  // One --finish of this data home at a time, from its apply to the trial's
  // verdict: another apply waits for it, then says what it left (a plain
  // apply does not hold the lock beyond that wait).
  // That --finish holds the lock through its wait for another data home's
  // trial and through its own trial, each at most other_home_trial_wait():
  // one that holds it longer is stuck or stopped, and this apply gives up.
  std::optional<platform::FileLock> finishing;
  if (const auto home = platform::data_home()) {
    const fs::path path = daemon::finish_lock_path(*home);
    const std::chrono::milliseconds bound = 2 * other_home_trial_wait();
    if (daemon::finish_under_way_at(path))
      print_err(fmt::format("Another `kyt update apply --finish` of this data home is under way; waiting for its "
                            "verdict, at most {}\u2026\n",
                            wait_text(bound)));
    auto taken = daemon::hold_finish_lock_within(path, bound);
    if (taken.timed_out) {
      return fail_apply(fmt::format(
          "another `kyt update apply --finish` of this data home has gone on for {}, longer than a --finish takes: "
          "{}. Nothing was installed and no record changed; run this apply again once that --finish has ended",
          wait_text(bound), lock_holders_text(path)));
    }
    finishing = std::move(taken.held);
    if (!a.finish) finishing.reset();
  }
  if (!a.finish) {
    ApplyOutcome outcome;
    if (daemon::probe_daemon()) {
      auto socket = proto::broker_socket_name();
      if (!socket) return fail_apply("broker connect: " + socket.error().message());
      outcome = apply_update_with_broker(releases, keys, exe, *socket);
    } else {
      outcome = apply_update_local(releases, keys, exe);
    }
    if (auto* failed = std::get_if<ApplyFailed>(&outcome)) return fail_apply(failed->text);
    return print_apply_outcome(outcome, changelog);
  }
  ApplyOutcome outcome = apply_update_local(releases, keys, exe, finishing ? &*finishing : nullptr);
  if (const auto* current = std::get_if<ApplyUpToDate>(&outcome);
      current && daemon_runs_installed_file(exe)) {
    // Every daemon process runs the installed release already (another
    // --finish, maybe the one waited for, put it there): nothing to restart.
    print_out(fmt::format("kyt-core is already up to date ({}) and the daemon runs it.\n",
                          release_label(current->version, current->product_version)));
    return 0;
  }
  if (std::holds_alternative<ApplyNoUpdate>(outcome)) {
    print_out("NO_UPDATE\n");
    return 0;
  }
  if (auto* failed = std::get_if<ApplyFailed>(&outcome)) return fail_apply(failed->text);
  // What the daemon is restarted onto: the build just installed, or one
  // installed before (promoted, or still waiting for its verdict).
  std::uint64_t version = 0;
  std::string label;
  bool already = true;
  if (const auto* o = std::get_if<ApplyUpToDate>(&outcome)) {
    version = o->version;
    label = release_label(o->version, o->product_version);
  } else if (const auto* o = std::get_if<ApplyOnTrial>(&outcome)) {
    version = o->version;
    label = release_label(o->version, o->version == o->staged ? o->product_version : std::nullopt);
  } else if (const auto* o = std::get_if<ApplyInstalled>(&outcome)) {
    version = o->version;
    label = release_label(o->version, o->product_version);
    already = false;
  } else {
    print_apply_outcome(outcome, changelog);
    return 1;
  }
  if (daemon::probe_daemon()) {
    // Hosted endpoint sessions come back on the new daemon; shells
    // ("<owner>/shells/<name>", also those whose program runs outside the
    // broker) end with the old one and stay offline.
    std::vector<std::string> sessions;
    std::vector<std::string> shells;
    for (std::string& id : daemon::list_live_sessions())
      (id.find("/shells/") != std::string::npos ? shells : sessions).push_back(std::move(id));
    for (std::string& shell : shell::live_hosted_shells(store::ulkery_dir())) {
      if (std::find(shells.begin(), shells.end(), shell) == shells.end()) shells.push_back(std::move(shell));
    }
    const auto joined = [](const std::vector<std::string>& items) {
      std::string ids;
      for (const std::string& id : items) ids += (ids.empty() ? "" : ", ") + proto::terminal_safe_line(id);
      return ids;
    };
    if (!sessions.empty()) {
      print_err(fmt::format("Cycling {} hosted session(s) onto the new version (they come back automatically): {}\n",
                            sessions.size(), joined(sessions)));
    }
    if (!shells.empty()) {
      print_err(fmt::format("Ending {} shell(s) with the old daemon (shells do not come back; start them again): {}\n",
                            shells.size(), joined(shells)));
    }
    if (auto failed = stop_running_daemon("the new version is on disk; run `kyt daemon start` to finish.",
                                          "the new version is on disk; run `kyt daemon start` once it stops to "
                                          "finish.")) {
      return print_failure(*failed);
    }
  }
  platform::pause_at_step("restart");
  // The daemon starts from the installed executable, the new build; after
  // a rollback it waits for this command to restart it (this command holds
  // the finish lock).
  daemon::LifecycleDeps deps = daemon::default_lifecycle_deps();
  LaunchedCandidate candidate;  // the process the launch started
  deps.launch = [&candidate, launch = deps.launch]() -> proto::IpcResult<daemon::Launched> {
    auto launched = launch();
    if (launched && launched->pid) candidate = launched_candidate(*launched->pid);
    return launched;
  };
  const daemon::StartOutcome start = daemon::start_daemon(deps);
  if (start.kind == daemon::StartOutcome::Kind::StartFailed) {
    // A candidate that did not come up failed: it is ended with everything
    // it started before the previous build runs again.
    end_candidate(candidate);
    if (roll_back_unstartable(releases, version)) {
      print_err(fmt::format("DAEMON_START_FAIL: {}\n", start.error.message));
      const daemon::StartOutcome again = daemon::start_daemon();
      if (again.kind == daemon::StartOutcome::Kind::StartFailed)
        print_err(fmt::format("DAEMON_START_FAIL: {}\n", again.error.message));
      return print_failure(rolled_back_text(label, broker_after_rollback(releases, version, exe), releases, version, exe));
    }
    return print_failure(fmt::format(
        "DAEMON_START_FAIL: {} — the new version is on disk; run `kyt daemon start` to finish.", start.error.message));
  }
  const std::string head = already
                               ? fmt::format("kyt-core {} was already installed; restarted the daemon onto it", label)
                               : fmt::format("Updated kyt-core to {} and restarted the daemon", label);
  // The new build is live only once the daemon's trial promoted it: wait
  // for the verdict (the trial ends within about a minute) and say which.
  platform::pause_at_step("trial");
  TrialVerdict verdict = trial_verdict(releases, version);
  const auto limit = std::chrono::steady_clock::now() + kTrialVerdictWait;
  int down = 0;  // looks in a row that found no daemon
  while (verdict == TrialVerdict::OnTrial && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    verdict = trial_verdict(releases, version);
    down = verdict == TrialVerdict::OnTrial && !daemon::probe_daemon() ? down + 1 : 0;
    if (down >= 3) {
      // Nobody is left to decide the trial: say so rather than "on trial".
      return print_failure(fmt::format(
          "UPDATE_TRIAL_INTERRUPTED:{} — the daemon is not running, so the trial of the new version was not "
          "decided. `kyt daemon start` runs it again; if `kyt` itself cannot run, `kyt update --help` gives the way "
          "back to the previous build.",
          label));
    }
  }
  platform::pause_at_step("verdict");
  switch (verdict) {
    case TrialVerdict::Promoted:
      print_out(fmt::format("{} \u2014 the new version is fully live.\nChangelog: {}\n", head, changelog));
      return 0;
    case TrialVerdict::RolledBack:
      return finish_rollback(label, releases, version, exe);
    case TrialVerdict::OnTrial:
      break;
  }
  print_out(fmt::format(
      "{} \u2014 the new version is still on trial. The daemon log ({}) says BRAIN_PROMOTED once it is kept or "
      "BRAIN_ROLLBACK once it is rolled back.\nChangelog: {}\n",
      head, proto::terminal_safe_line(proto::utf8_lossy(daemon::stderr_log_path().native())), changelog));
  return 0;
}

}  // namespace kyt::cli
