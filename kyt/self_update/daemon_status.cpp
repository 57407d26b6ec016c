/*
 * Turns the update records in the releases folder, and the build the running daemon uses, into one
 * status: a phase word, a release number and a line for the user. read_update_status goes by the
 * applied-state record first: a pending, rolled-back or done record can each give a status of its
 * own. With no record, or a done one that needs no remark, it falls back to quiet_status, which
 * looks for a staged release and then for a build this home does not accept. An empty phase means
 * there is nothing to say, and callers here test for that.
 */
#include "kyt/self_update/daemon_status.h"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-daemon/build_acceptance.h"
#include "kyt-daemon/install_homes.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-daemon/shared_folder.h"
#include "kyt-daemon/unlanded_swap.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-platform/same_file.h"
#include "kyt/self_update/apply.h"
#include "kyt/update/commands.h"
#include "kyt/self_update/rollback_line.h"

namespace kyt::cli {

namespace {

namespace fs = std::filesystem;

// What the daemon's broker runs after the rollback of `quarantine`: none
// when the daemon is not running, the installed build when nothing tells
// otherwise.
BrokerAfterRollback broker_now(const fs::path& releases, std::uint64_t quarantine, bool daemon_running) {
  // Without a running daemon the answer is fixed, and the records are not consulted.
  if (!daemon_running) return BrokerAfterRollback::Stopped;
  const auto self = platform::started_image_path();
  if (!self) return BrokerAfterRollback::Installed;
  const BrokerAfterRollback broker = broker_after_rollback(releases, quarantine, *self);
  // The daemon is known to run at this point, so an answer of Stopped is replaced by Installed.
  return broker == BrokerAfterRollback::Stopped ? BrokerAfterRollback::Installed : broker;
}

// "update: <label> was rolled back<told> — …", with what the broker runs.
UpdateStatus rolled_back_status(const fs::path& releases, std::uint64_t quarantine, const std::string& told,
                                bool daemon_running) {
  const std::string label = daemon::release_label_in(releases, quarantine);
  const BrokerAfterRollback broker = broker_now(releases, quarantine, daemon_running);
  const auto self = platform::started_image_path();
  // Without the path of the running program the question about another home's previous build is
  // not asked, and the line is made as if the answer were no.
  UpdateStatus status{"rolled-back", quarantine,
                      rolled_back_line(fmt::format("update: {} was rolled back{}", label, told), label, broker,
                                       self && previous_build_is_another_homes(releases, quarantine, *self))};
  // The label is filled in only along with this flag, so it stays unset when the broker runs
  // another build.
  status.broker_runs_rolled_back = broker == BrokerAfterRollback::RolledBack;
  if (status.broker_runs_rolled_back) status.rolled_back_label = label;
  return status;
}

// A release staged here (fetched or pulled from a member) that is newer
// than the one applied: each machine's own trial decides whether it is
// kept, whatever became of it elsewhere.
UpdateStatus staged_status(const fs::path& releases) {
  const auto staged = daemon::staged_release_version(releases);
  const auto applied = daemon::read_applied_version(releases);
  // Equal numbers count as applied: staged 7 with 7 applied gives an empty status, while staged 8
  // with 7 applied, or with nothing applied, goes on.
  if (!staged || (applied && *applied >= *staged)) return {};
  const std::string label = daemon::release_label_in(releases, *staged);
  if (const auto exe = platform::started_image_path()) {
    auto refused = daemon::shared_folder_refusal(releases, *exe);
    // The shared-folder refusal comes first; the set-aside check is made only when that gives
    // none, so the line carries a single reason.
    if (!refused) refused = daemon::set_aside_refusal(releases, *exe, *staged);
    if (refused)
      return {"staged", *staged,
              fmt::format("update: {} is staged here and not applied \u2014 `kyt update apply` cannot try it now: "
                          "{}.",
                          label, proto::terminal_safe_line(*refused))};
  }
  // This is also the line when the running program's path is unknown, since neither refusal can
  // then be checked.
  return {"staged", *staged,
          fmt::format("update: {} is staged here and not applied — `kyt update apply` tries it on this machine, "
                      "which keeps it only if it comes up here (a rollback on another machine does not "
                      "carry over).",
                      label)};
}

// A daemon whose installed kyt is a build this home does not accept
// (build_acceptance.h) stays on the build it runs, and says so.
UpdateStatus unaccepted_build_status(const fs::path& releases, bool daemon_running) {
  // The comparison needs the image of a live daemon, so a stopped one, an unknown path or an
  // unheld lock ends in an empty status.
  if (!daemon_running) return {};
  const auto exe = platform::started_image_path();
  const auto home = platform::data_home();
  if (!exe || !home) return {};
  const auto holder = daemon::instance_holder(platform::daemon_lock_path(*home));
  if (!holder) return {};
  // This link leads to the image the process is executing, even after another file has taken its
  // place at the install path. That is how the installed build and the running one can be told
  // apart.
  const std::string broker_image = fmt::format("/proc/{}/exe", holder->pid);
  // The running image is passed along as a possible ground for acceptance. The last check inside
  // repeats the question with an empty path: if the home accepts the build even then, its records
  // or keys are enough and nothing is said.
  if (daemon::home_accepts_build(releases, release_keys_path(), *exe, broker_image)) {
    // A daemon started cold from such a build runs it: only its own start
    // vouches for it, and the line says so.
    // Said only where another data home may have installed it: on a
    // machine this home alone updates, a build it never installed is
    // simply the one it was set up with.
    if (!platform::same_file(fs::path(*exe), fs::path(broker_image)) ||
        (!daemon::other_home_that_installed(*exe, releases) && daemon::unreadable_homes(*exe, releases).empty()) ||
        daemon::home_accepts_build(releases, release_keys_path(), *exe, fs::path()))
      return {};
    // The version is 0 because this status concerns a build that no release number is given for.
    return {"not-accepted", 0,
            fmt::format("update: the daemon runs the installed kyt ({}), a build that neither this data home's "
                        "update records nor its trusted keys accept (another data home installed it); it runs it "
                        "because it started from it.",
                        proto::terminal_safe_line(proto::utf8_lossy(fs::path(*exe).native())))};
  }
  return {"not-accepted", 0,
          fmt::format("update: the installed kyt ({}) is a build this data home's records and trusted keys do not "
                      "accept (another data home installed it) — the daemon stays on the build it runs and "
                      "starts no brain from it.",
                      proto::terminal_safe_line(proto::utf8_lossy(fs::path(*exe).native())))};
}

// staged_status, else unaccepted_build_status.
UpdateStatus quiet_status(const fs::path& releases, bool daemon_running) {
  UpdateStatus staged = staged_status(releases);
  // A staged release hides an unaccepted build, because only one status is returned and the staged
  // one is asked for first.
  if (!staged.phase.empty()) return staged;
  return unaccepted_build_status(releases, daemon_running);
}

}  // namespace

// Milliseconds are cut to whole seconds, so 1500 gives "1970-01-01 00:00:01 UTC". A time that
// gmtime_r or strftime cannot handle is printed as the raw number with "epoch-ms".
std::string utc_text(std::uint64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  char buf[32];
  if (::gmtime_r(&t, &utc) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0)
    return fmt::format("{} epoch-ms", ms);
  return buf;
}

UpdateStatus read_update_status(bool daemon_running) {
  const fs::path releases = releases_folder();
  const auto record = daemon::read_applied_state(releases);
  if (!record) return quiet_status(releases, daemon_running);
  if (const auto* pending = std::get_if<daemon::AppliedPending>(&*record)) {
    const std::string label = daemon::release_label_in(releases, pending->version);
    const auto self = platform::started_image_path();
    // True when this program was started from the path the record keeps for rolling back. The
    // paths are compared as text, so two names for the same file count as different.
    const bool kept = self && fs::path(*self) == fs::path(pending->rollback_binary);
    // A pending record says only that a swap was begun; what became of the files decides between a
    // trial, a swap cut short and a rollback.
    switch (daemon::pending_swap_state(releases, *pending)) {
      case daemon::PendingSwap::Landed:
        if (daemon_running) {
          return {"on-trial", pending->version,
                  fmt::format("update: {} on trial since {} \u2014 the daemon keeps it once it is ready or rolls it "
                              "back by itself; `kyt update apply --finish` waits for the verdict.",
                              label, utc_text(pending->candidate_started_ms)),
                  kept};
        }
        // The swap has landed but no daemon is up to judge it, so the trial is still ahead and no
        // start time is given.
        return {"waiting", pending->version,
                fmt::format("update: {} is installed and waits for its trial, which runs when the daemon starts "
                            "(`kyt daemon start`).",
                            label),
                kept};
      case daemon::PendingSwap::CutShort: {
        const daemon::UnlandedSwap why = daemon::unlanded_swap(releases, *pending);
        const std::string what = daemon::unlanded_swap_text(releases, *pending, why);
        // When no swapped path can be derived from the rollback binary's name, the rollback binary
        // itself stands in for the advice.
        const fs::path installed = daemon::swapped_executable_path(pending->rollback_binary, pending->version)
                                       .value_or(fs::path(pending->rollback_binary));
        // The last argument is true for every kind of unlanded swap except CutShort.
        return {"cut-short", pending->version,
                "update: " + what +
                    daemon::reinstall_advice(releases, installed, pending->version,
                                             why.kind != daemon::UnlandedSwap::Kind::CutShort)};
      }
      // The record still says pending although the swap is undone, so it is told as a rollback,
      // without a time or reason.
      case daemon::PendingSwap::Undone:
        return rolled_back_status(releases, pending->version, "", daemon_running);
    }
  }
  if (const auto* back = std::get_if<daemon::AppliedRolledBack>(&*record)) {
    const auto last = daemon::read_last_rollback(releases);
    std::string when;
    std::string why;
    // The time and reason are used only if they belong to the same release: with 7 quarantined and
    // a last rollback of 6, both stay empty. Each is also optional by itself.
    if (last && last->version == back->quarantine_version) {
      if (last->at_ms) when = " at " + utc_text(*last->at_ms);
      if (last->reason) why = ": " + proto::terminal_safe_line(*last->reason);
    }
    return rolled_back_status(releases, back->quarantine_version, when + why, daemon_running);
  }
  if (const auto* done = std::get_if<daemon::AppliedDone>(&*record)) {
    const auto exe = platform::started_image_path();
    // An empty applied version is unequal to any number, so a done record without a matching
    // applied version skips this report. The report is made only when the installed file also
    // matches no release known here.
    if (exe && daemon::read_applied_version(releases) == done->version &&
        !daemon::installed_release_version(releases, *exe)) {
      const std::string label = daemon::release_label_in(releases, done->version);
      const std::string advice = daemon::reinstall_advice(releases, *exe, done->version, true);
      // The explanations go from the most certain to the least: a home whose record names the
      // install, then homes whose records cannot be read, and a replacement by hand only when
      // neither is found.
      if (const auto other = daemon::other_home_that_installed(*exe, releases)) {
        return {"not-installed", done->version,
                fmt::format("update: {} was applied, but another data home that runs this kyt ({}) installed {} "
                            "in this folder since{}",
                            label, proto::terminal_safe_line(proto::utf8_lossy(other->releases.parent_path().native())),
                            daemon::release_label_in(other->releases, other->version), advice)};
      }
      if (!daemon::unreadable_homes(*exe, releases).empty()) {
        return {"not-installed", done->version,
                fmt::format("update: {} was applied, but the installed kyt is another build, which no update record "
                            "this user can read names (another user's data home that runs this kyt may have "
                            "installed it){}",
                            label, advice)};
      }
      return {"not-installed", done->version,
              fmt::format("update: {} was applied, but the installed kyt is another build, which no data home's "
                          "update record names (put back by hand){}",
                          label, advice)};
    }
  }
  // A done record whose release is still installed also ends here, so a newer staged release is
  // reported after a successful update.
  return quiet_status(releases, daemon_running);
}

// An empty status becomes null rather than an object with an empty phase. Otherwise only the phase
// and version go out; the text line and the broker details are left out.
json::Value update_status_json(const UpdateStatus& status) {
  if (status.phase.empty()) return json::Value(nullptr);
  json::Value doc = json::Value::object();
  doc.set("phase", status.phase);
  doc.set("version", status.version);
  return doc;
}

}  // namespace kyt::cli
