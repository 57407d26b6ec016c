#include "kyt/self_update/apply.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-codec/debug_escape.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-daemon/install_homes.h"
#include "kyt-daemon/install_lock.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-identity/release_trust.h"
#include "kyt-ipc/brain_ready.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-json/json_codec.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/dir_watch.h"
#include "kyt-platform/executable_format.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-platform/step_pause.h"
#include "kyt-proto/sha256.h"
#include "kyt-store/read_text_file.h"
#include "kyt-platform/overloaded.h"
#include "kyt/self_update/stuck_process.h"
#include "kyt/self_update/trial_bound.h"
#include "kyt/self_update/build_start.h"
#include "kyt-daemon/shared_folder.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

using platform::Overloaded;

constexpr int kBrokerConnectTries = 300;
constexpr auto kBrokerConnectPause = std::chrono::milliseconds(10);
// How long a build's `--version` may take before it counts as not starting.
constexpr auto kStartCheckBound = std::chrono::milliseconds(10000);

ApplyOutcome rejected_outcome(const proto::ReleaseVerifyError& e) { return ApplyRejected{e.debug()}; }

// Whether `exe` holds the artifact the staged release signs for `version`;
// true when either cannot be read (nothing tells otherwise).
bool installed_file_holds(const fs::path& releases, std::uint64_t version, const fs::path& exe) {
  const auto digest = daemon::staged_artifact_sha256(releases, version);
  if (!digest) return true;
  const auto actual = proto::file_sha256_hex(exe);
  return !actual || *actual == *digest;
}

// The SHA-256 of the build this data home's daemon runs: its brain's (the
// one brain.ready names, while it runs under the broker), else its broker's;
// nullopt when no daemon runs here.
std::optional<std::string> home_build_sha256() {
  const auto home = platform::data_home();
  if (!home) return std::nullopt;
  const auto holder = daemon::instance_holder(platform::daemon_lock_path(*home));
  if (!holder) return std::nullopt;
  if (const auto brain = daemon::brain_under(*home, holder->pid)) {
    if (auto digest = proto::file_sha256_hex(fmt::format("/proc/{}/exe", *brain))) return digest;
  }
  return proto::file_sha256_hex(fmt::format("/proc/{}/exe", holder->pid));
}

// Notes which build this data home ran when it installs release `version`:
// a rollback puts back what `kyt` held then, which another data home that
// runs the same `kyt` may have installed.
void note_home_build(const fs::path& releases, std::uint64_t version) {
  const auto ran = home_build_sha256();
  [[maybe_unused]] auto noted =
      daemon::write_home_build(releases, ran ? std::optional<daemon::HomeBuild>(daemon::HomeBuild{version, *ran})
                                             : std::nullopt);
}

}  // namespace

ApplyCheck check_release_keys(const fs::path& releases, const fs::path& keys_file, const fs::path& exe) {
  const auto staged = daemon::load_staged_release(releases);
  if (!staged) return ApplyOutcome{ApplyNoUpdate{}};
  const std::uint64_t v = daemon::staged_release_version(releases).value_or(0);
  std::optional<std::string> pv = daemon::staged_product_version(releases);
  // The record as the installed build tells it: a pending swap that a
  // rollback undid is a quarantine, not an installed release.
  if (daemon::is_quarantined(releases, v)) return ApplyOutcome{ApplyQuarantined{v}};
  const auto state = daemon::installed_applied_state(releases);
  // A promotion writes its record before applied.json: either tells.
  auto applied = daemon::read_applied_version(releases);
  if (const auto* done = state ? std::get_if<daemon::AppliedDone>(&*state) : nullptr;
      done && (!applied || done->version > *applied))
    applied = done->version;
  // A new build on trial is judged first: another swap meanwhile would
  // take the previous build from its rollback.
  if (const auto* pending = state ? std::get_if<daemon::AppliedPending>(&*state) : nullptr)
    return ApplyOutcome{ApplyOnTrial{pending->version, v, pv, false}};
  // A release recorded as applied is up to date only while the executable
  // holds it: one put back by hand is installed again.
  const bool applied_installed = applied && (*applied > v || (*applied == v && installed_file_holds(releases, v, exe)));
  if (applied_installed) return ApplyOutcome{ApplyUpToDate{v, pv}};
  const proto::ReleaseTrust trust = store::load_release_keys(keys_file, 0, daemon::unix_now_ms());
  if (trust.keys.empty()) return ApplyOutcome{ApplyRejected{"release-keys.json unprovisioned (no trusted keys)"}};

  std::string artifact;
  proto::ReleaseCheck<proto::VerifiedRelease> verified;
  if (const auto* single = std::get_if<proto::SignedRelease>(&*staged)) {
    const auto stamp = daemon::read_platform_stamp(releases);
    if (!stamp) {
      return ApplyOutcome{ApplyRejected{
          "staged single release has no platform stamp (pre-v0.3.2 / peer-propagated) — refusing a platform-blind "
          "single; re-fetch with `kyt update fetch` on v0.3.2+ (stages a platform-safe update set)"}};
    }
    if (*stamp != proto::kPlatformTriple) {
      return ApplyOutcome{ApplyRejected{fmt::format(
          "staged single targets platform {}, not this node's {} — re-fetch with `kyt update fetch` on v0.3.2+ "
          "(platform-safe update set)",
          *stamp, proto::kPlatformTriple)}};
    }
    auto bytes = daemon::read_artifact_bin(releases);
    if (!bytes) return ApplyOutcome{ApplyFailed{"staged artifact: " + bytes.error().message()}};
    artifact = std::move(*bytes);
    verified = proto::verify_signed_release(proto::kRunningCompat, trust, *single, artifact);
  } else {
    const auto& set = std::get<proto::SignedUpdateSet>(*staged);
    auto bytes = daemon::read_staged_artifact(releases, proto::kPlatformTriple);
    if (!bytes)
      return ApplyOutcome{ApplyFailed{fmt::format("staged artifact for {}: {}", proto::kPlatformTriple, bytes.error().message())}};
    artifact = std::move(*bytes);
    verified = proto::verify_update_set(proto::kRunningCompat, trust, set, proto::kPlatformTriple, artifact);
  }
  if (!verified) return rejected_outcome(verified.error());
  if (verified->update_class != proto::UpdateClass::BrainOnly) return ApplyOutcome{ApplyRefused{verified->update_class}};
  return ApplyProceed{std::move(pv), std::move(artifact), v};
}

namespace {

// Sleeps until the trial `trial` of another data home may have moved on:
// its applied-state.json changed, or one of the processes that decide it
// ended. The watch is opened before the caller's second look, so nothing
// between that look and this wait goes unseen.
struct TrialWatch {
  std::optional<platform::DirWatch> record;
  std::vector<platform::UniqueFd> ends;

  static TrialWatch open(const daemon::HomeTrial& trial) {
    TrialWatch w;
    if (auto watch = platform::DirWatch::open(trial.releases, {"applied-state.json"}, {"applied-state.json"}))
      w.record.emplace(std::move(*watch));
    for (const auto pid : trial.deciders) {
      if (auto fd = platform::process_end_fd(pid)) w.ends.push_back(std::move(fd));
    }
    return w;
  }

  // Returns by `until` at the latest. A decider that is stopped or hung
  // sends nothing, so this sleeps; changes of other files in that home's
  // releases folder do not end the sleep.
  void wait(std::chrono::steady_clock::time_point until) {
    constexpr auto kLookAgain = std::chrono::milliseconds(200);
    std::vector<pollfd> fds;
    if (record) fds.push_back({record->fd(), POLLIN, 0});
    for (const auto& fd : ends) fds.push_back({fd.get(), POLLIN, 0});
    // Without a watch or a descriptor of a decider to wait on (no inotify,
    // no pidfd), the trial is looked at again now and then.
    const bool evented = record && !ends.empty();
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      const auto timeout = evented ? left : std::min(left, kLookAgain);
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(timeout.count(), 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // poll itself failed: look again after a while rather than at once.
        std::this_thread::sleep_for(std::min(left, kLookAgain));
        return;
      }
      if (n == 0) {
        if (evented) continue;
        return;
      }
      for (std::size_t i = record ? 1 : 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0) return;  // a decider ended
      }
      if (record && record->take_changes()) return;
    }
  }
};

bool same_trial(const std::optional<daemon::HomeTrial>& a, const daemon::HomeTrial& b) {
  return a && a->releases == b.releases && a->version == b.version && a->deciders == b.deciders;
}

// Why an apply gives up waiting for the trial `trial` of another data home
// after `waited`: what it waited for, what decides that trial and in what
// state each of those processes is, and what to do.
std::string trial_wait_over_text(const daemon::HomeTrial& trial, std::chrono::milliseconds waited,
                                 std::string_view folder) {
  const std::string home = proto::terminal_safe_line(proto::utf8_lossy(trial.releases.parent_path().native()));
  std::string deciders;
  for (const auto pid : trial.deciders) {
    if (!deciders.empty()) deciders += "; ";
    deciders += trial.finisher == pid ? fmt::format("its `kyt update apply --finish` (pid {})", pid)
                                      : fmt::format("its daemon (pid {})", pid);
    if (const auto state = platform::process_state(pid)) deciders += " " + process_state_text(pid, *state);
  }
  return fmt::format(
      "another data home ({}) has not decided its trial of release {} in {} within {} (the most a trial and its "
      "`kyt update apply --finish` take): {}. Nothing was installed and no record changed; run this apply again "
      "once that home's trial is decided (`kyt daemon status` of that home, with KYT_HOME={}, shows it)",
      home, trial.version, folder, wait_text(waited), deciders, home);
}

// Why an apply gives up waiting for the lock on the folder of `exe` after
// `waited`: which processes hold it, what they run and in what state they
// are, and what to do. A swap or a rollback holds that lock for seconds, so
// one held that long is held by a process that is stuck or stopped.
std::string install_lock_over_text(const fs::path& exe, std::chrono::milliseconds waited, std::string_view folder) {
  const fs::path dir = exe.parent_path().empty() ? fs::path(".") : exe.parent_path();
  return fmt::format(
      "another process has held the lock on {} for {} (an apply's swap or a rollback holds it for seconds): {}. "
      "Nothing was installed and no record changed; run this apply again once that process has let the folder go",
      folder, wait_text(waited), lock_holders_text(dir));
}

// The install folder's lock, with what an apply cut short left settled,
// once no other data home's trial of a build installed there is undecided
// (other_home_on_trial): the build on trial and the one kept to roll it back
// are that home's until its verdict, and until its --finish restarted its
// daemon after it. The wait is for that home's record to change or its
// deciding processes to end, for at most other_home_trial_wait() from when
// this apply first saw that trial (a trial of another release or home
// starts the count again): past that, a decider that lives but decides
// nothing (stopped, hung) holds no apply for ever, and the error says so.
// The wait for the lock itself has the same bound, far above what a swap or
// a rollback that holds it takes.
std::expected<platform::FileLock, std::string> lock_for_apply(const fs::path& releases, const fs::path& exe) {
  const std::string folder = proto::terminal_safe_line(proto::utf8_lossy(exe.parent_path().native()));
  const std::chrono::milliseconds bound = other_home_trial_wait();
  std::optional<daemon::HomeTrial> told;
  std::chrono::steady_clock::time_point since;
  for (;;) {
    auto locked = daemon::lock_install_folder_within(exe, bound, [&] {
      const fs::path dir = exe.parent_path().empty() ? fs::path(".") : exe.parent_path();
      print_err(fmt::format("{} is changing {}; waiting for it to finish, at most {}\u2026\n",
                            lock_holder_subject(dir, releases.parent_path()), folder, wait_text(bound)));
    });
    if (!locked) return std::unexpected("lock the install folder: " + locked.error().message());
    if (!*locked) return std::unexpected(install_lock_over_text(exe, bound, folder));
    auto& lock = *locked;
    if (const auto dropped = daemon::settle_cut_short_apply(releases, exe))
      print_err(daemon::dropped_pending_line(releases, *dropped) + "\n");
    const auto trial = daemon::other_home_on_trial(exe, releases);
    if (!trial) return std::move(*lock);
    TrialWatch watch = TrialWatch::open(*trial);
    if (!same_trial(daemon::other_home_on_trial(exe, releases), *trial)) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!told || told->releases != trial->releases || told->version != trial->version) {
      const std::string home = proto::terminal_safe_line(proto::utf8_lossy(trial->releases.parent_path().native()));
      print_err(fmt::format("The daemon of another data home ({}) tries release {} in {}; waiting for its "
                            "verdict, at most {}\u2026\n",
                            home, trial->version, folder, wait_text(bound)));
      since = now;
    }
    told = trial;
    if (now - since >= bound) return std::unexpected(trial_wait_over_text(*trial, bound, folder));
    lock->release();
    watch.wait(since + bound);
  }
}

// Whether process `pid` is a daemon's broker or brain ("kyt daemon run",
// "kyt daemon brain").
bool runs_a_daemon(platform::Pid pid) {
  const auto command = platform::process_command_line(pid);
  return command && (command->find(" daemon run") != std::string::npos ||
                     command->find(" daemon brain") != std::string::npos);
}

// A build that cannot start on this machine is not put over a `kyt` that
// other processes run (the daemons and commands of other data homes): each
// of their commands would fail until a trial of this home rolls it back.
// One that is no executable for this machine is refused whenever they run
// it; one that runs but does not start (its `--version` fails) is refused
// while another home's daemon runs the kyt and no trial follows the swap
// (this home's daemon is down and the apply does not start it), as then
// nothing would ever roll it back.
std::optional<ApplyOutcome> refuse_unrunnable(const fs::path& releases, const fs::path& exe, const ApplyProceed& go,
                                              bool trial_follows) {
  const bool runs = platform::runs_on_this_machine(go.artifact);
  if (runs && trial_follows) return std::nullopt;
  const auto runners = daemon::runners_besides_this_home(releases, exe);
  if (runners.empty()) return std::nullopt;
  const std::string label = release_label(go.version, go.product_version);
  if (!runs) {
    return ApplyFailed{fmt::format(
        "{} cannot run on this machine (it is no executable for {}), and {} runs this kyt (a daemon or a command "
        "besides this data home's daemon): it is not installed over it; nothing changed",
        label, proto::kPlatformTriple, daemon::runners_text(runners))};
  }
  // With this home's daemon down, a daemon that runs this kyt is another
  // home's, whose commands would fail from the swap on. A command that runs
  // it (another apply waiting for the folder, of this home or another) has
  // its build loaded and is not hurt.
  std::vector<platform::Pid> daemons = runners;
  std::erase_if(daemons, [](platform::Pid pid) { return !runs_a_daemon(pid); });
  if (daemons.empty()) return std::nullopt;
  const auto failed = build_start_failure(exe, go.artifact, kStartCheckBound);
  if (!failed) return std::nullopt;
  return ApplyFailed{fmt::format(
      "{} does not start on this machine (its `--version` {}), and {} runs this kyt (the daemon of another data "
      "home): with this data home's daemon down no trial would roll it back, so it is not installed over it; "
      "nothing changed",
      label, proto::terminal_safe_line(*failed), daemon::runners_text(daemons))};
}

}  // namespace

ApplyOutcome apply_update_local(const fs::path& releases, const fs::path& keys_file, const fs::path& exe,
                                const platform::FileLock* finishing) {
  auto lock = lock_for_apply(releases, exe);
  if (!lock) return ApplyFailed{lock.error()};
  ApplyCheck check = check_release_keys(releases, keys_file, exe);
  if (auto* done = std::get_if<ApplyOutcome>(&check)) {
    if (finishing != nullptr && std::holds_alternative<ApplyOnTrial>(*done)) daemon::note_finish_trial(*finishing);
    return std::move(*done);
  }
  auto& go = std::get<ApplyProceed>(check);
  if (auto shared = daemon::shared_folder_refusal(releases, exe)) return ApplyFailed{std::move(*shared)};
  if (auto refused = refuse_unrunnable(releases, exe, go, finishing != nullptr)) return std::move(*refused);
  note_home_build(releases, go.version);
  platform::pause_at_step("stage");
  if (auto swapped = daemon::swap_binary(releases, exe, go.version, go.artifact, daemon::unix_now_ms()); !swapped)
    return ApplyFailed{swapped.error().message()};
  // Noted under the folder's lock: from the swap on, the applies of other
  // data homes wait for this --finish to end.
  if (finishing != nullptr) daemon::note_finish_trial(*finishing);
  return ApplyInstalled{go.version, go.product_version,
                        proto::utf8_lossy(daemon::kept_build_path(exe, go.version).native())};
}

ApplyOutcome apply_update_with_broker(const fs::path& releases, const fs::path& keys_file, const fs::path& exe,
                                      std::string_view broker_socket) {
  std::optional<daemon::BrokerClient> client;
  std::string last_error;
  for (int i = 0; i < kBrokerConnectTries && !client; ++i) {
    auto connected = daemon::BrokerClient::connect(broker_socket);
    if (connected) {
      client.emplace(std::move(*connected));
    } else {
      last_error = connected.error().message;
      std::this_thread::sleep_for(kBrokerConnectPause);
    }
  }
  auto lock = lock_for_apply(releases, exe);
  if (!lock) return ApplyFailed{lock.error()};
  ApplyCheck check = check_release_keys(releases, keys_file, exe);
  if (auto* done = std::get_if<ApplyOutcome>(&check)) {
    if (auto* trial = std::get_if<ApplyOnTrial>(done)) trial->daemon_running = true;
    return std::move(*done);
  }
  if (!client) return ApplyFailed{"broker connect: " + last_error};
  auto& go = std::get<ApplyProceed>(check);
  if (auto shared = daemon::shared_folder_refusal(releases, exe)) return ApplyFailed{std::move(*shared)};
  if (auto refused = refuse_unrunnable(releases, exe, go, true)) return std::move(*refused);
  note_home_build(releases, go.version);
  if (auto swapped = daemon::swap_binary(releases, exe, go.version, go.artifact, daemon::unix_now_ms()); !swapped)
    return ApplyFailed{swapped.error().message()};
  lock->release();
  if (auto restarted = client->brain_restart(); !restarted) {
    return ApplyFailed{fmt::format(
        "binary swapped to v{}, but the brain-restart trigger failed: {} — the broker and every hosted endpoint are "
        "intact; retry `kyt update apply` (an older broker that predates the restart verb needs a one-time manual "
        "daemon restart to run the new code)",
        go.version, restarted.error().message)};
  }
  return ApplySwapped{go.version, go.product_version};
}

TrialVerdict trial_verdict(const fs::path& releases, std::uint64_t version) {
  // As the installed build tells it: a rollback that could not be recorded
  // still put the previous build back.
  const auto state = daemon::installed_applied_state(releases);
  if (state) {
    if (const auto* back = std::get_if<daemon::AppliedRolledBack>(&*state); back && back->quarantine_version == version)
      return TrialVerdict::RolledBack;
    if (std::holds_alternative<daemon::AppliedPending>(*state)) return TrialVerdict::OnTrial;
    if (const auto* done = std::get_if<daemon::AppliedDone>(&*state); done && done->version >= version)
      return TrialVerdict::Promoted;
  }
  const auto applied = daemon::read_applied_version(releases);
  return applied && *applied >= version ? TrialVerdict::Promoted : TrialVerdict::OnTrial;
}

std::string release_label(std::uint64_t version, const std::optional<std::string>& product_version) {
  if (product_version) return "v" + proto::terminal_safe_line(*product_version);
  return fmt::format("release {}", version);
}

int print_on_trial(const ApplyOnTrial& o) {
  const std::string label = o.version == o.staged ? release_label(o.version, o.product_version)
                                                  : fmt::format("release {}", o.version);
  const std::string state =
      o.daemon_running
          ? fmt::format("kyt-core {} is installed and on trial: the daemon keeps it once it is ready or rolls it back "
                        "by itself.",
                        label)
          : fmt::format("kyt-core {} is installed and waits for its trial, which runs when the daemon starts "
                        "(`kyt daemon start`).",
                        label);
  const std::string wait = " `kyt update apply --finish` restarts the daemon onto it and waits for the verdict; `kyt "
                           "daemon status` shows it.";
  if (o.version == o.staged) {
    print_out(state + wait + "\n");
    return 0;
  }
  return print_failure(fmt::format("UPDATE_APPLY_BUSY:{}{} Apply release {} once the trial is decided.", state, wait,
                                   o.staged));
}

int print_apply_outcome(const ApplyOutcome& outcome, std::string_view changelog) {
  return std::visit(
      Overloaded{
          [](const ApplyNoUpdate&) {
            print_out("NO_UPDATE\n");
            return 0;
          },
          [](const ApplyUpToDate& o) {
            print_out(o.product_version
                          ? fmt::format("kyt-core is already up to date (v{}).\n",
                                        proto::terminal_safe_line(*o.product_version))
                          : fmt::format("kyt-core is already up to date (release {}).\n", o.version));
            return 0;
          },
          [](const ApplyRejected& o) { return print_failure("UPDATE_APPLY_REJECTED:" + proto::terminal_safe_line(o.text)); },
          [](const ApplyRefused& o) {
            return print_failure(fmt::format("UPDATE_APPLY_REFUSED:{} (this build applies only a brain-only release in place)",
                                             proto::update_class_name(o.update_class)));
          },
          [](const ApplyQuarantined& o) {
            return print_failure(fmt::format(
                "UPDATE_APPLY_QUARANTINED:v{} failed readiness on this node and was auto-rolled-back — refusing to "
                "re-apply it. Stage a newer version; the daemon is healthy on the previous one.",
                o.version));
          },
          [&](const ApplySwapped& o) {
            const std::string head = o.product_version
                                         ? fmt::format("Updated kyt-core to v{}.", proto::terminal_safe_line(*o.product_version))
                                         : fmt::format("Updated kyt-core (release {}).", o.version);
            print_out(fmt::format(
                "{}\nChangelog: {}\nThe daemon is restarting its brain on the new version and tries it: it keeps "
                "the new version once it is ready, or rolls it back to the previous one by itself. `kyt daemon "
                "status` shows the trial and its outcome. The daemon's broker runs the previous version until the "
                "daemon restarts (`kyt update apply --finish` restarts it and waits for the verdict).\n",
                head, changelog));
            return 0;
          },
          [&](const ApplyInstalled& o) {
            print_out(fmt::format(
                "Installed kyt-core {} on disk. The daemon is offline, so nothing is running the new version yet — run "
                "`kyt update apply --finish` to bring it up on the new version now (any hosted sessions come back "
                "automatically), or `kyt daemon start`; if `kyt` cannot run then, `{} daemon start` tries it from "
                "the previous build, which rolls a failing build back.\nChangelog: {}\n",
                release_label(o.version, o.product_version), proto::terminal_safe_line(o.kept), changelog));
            return 0;
          },
          [](const ApplyFailed& o) { return print_failure("UPDATE_APPLY_FAIL:" + o.text); },
          [](const ApplyOnTrial& o) { return print_on_trial(o); },
      },
      outcome);
}

}  // namespace kyt::cli
