/*
 * Works out which build the daemon's processes run after a rollback and puts it into one line for
 * the user. The verdict starts from the process that holds the daemon lock, compares running
 * images with the installed file and, only where they differ, with the digest of the rolled-back
 * release; rolled_back_line then turns the verdict into text. Whether the build put back belongs
 * to another data home is a separate question, answered from records on disk and handed in as a
 * flag. Nothing is kept between calls, so two calls can differ when the daemon restarts in
 * between.
 */
#include "kyt/self_update/rollback_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyt-daemon/install_homes.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-ipc/brain_ready.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/sha256.h"

namespace kyt::cli {

// The data home comes from platform::data_home() and not from `releases`, so both must mean the
// same home for the verdict to hold.
BrokerAfterRollback broker_after_rollback(const std::filesystem::path& releases, std::uint64_t quarantine,
                                          const std::filesystem::path& installed) {
  const auto home = platform::data_home();
  const auto holder = home ? daemon::instance_holder(platform::daemon_lock_path(*home)) : std::nullopt;
  if (!holder) return BrokerAfterRollback::Stopped;
  if (!platform::process_image_path(holder->pid) || platform::process_runs_build(holder->pid, installed)) {
    const auto brain = daemon::brain_under(*home, holder->pid);
    // BrainOther needs a brain that is found, has a readable image and runs other bytes. A brain
    // that is not named or has just ended leaves the verdict at Installed.
    if (brain && platform::process_image_path(*brain) && !platform::process_runs_build(*brain, installed))
      return BrokerAfterRollback::BrainOther;
    return BrokerAfterRollback::Installed;
  }
  // On Linux /proc/<pid>/exe opens the file the process was started from even after its path was
  // replaced or unlinked, so this hashes the running bytes and not what the path holds now.
  const auto image = proto::file_sha256_hex(fmt::format("/proc/{}/exe", holder->pid));
  const auto rolled_back = daemon::staged_artifact_sha256(releases, quarantine);
  // Both digests must be there to match. When either cannot be read the verdict falls through to
  // Earlier, which therefore also covers a build that could not be identified.
  if (image && rolled_back && *image == *rolled_back) return BrokerAfterRollback::RolledBack;
  return BrokerAfterRollback::Earlier;
}

namespace {

// Installed leaves the switch for the plain line at the end. There is no default case, so a
// compiler that warns about unhandled enumerators can point at a new verdict without words.
std::string outcome(std::string_view label, BrokerAfterRollback broker) {
  switch (broker) {
    case BrokerAfterRollback::Installed:
      break;
    case BrokerAfterRollback::RolledBack:
      return fmt::format("the previous build is installed and runs in the daemon's brain again, but the daemon's "
                         "broker still runs {}: `kyt daemon stop --force`, then `kyt daemon start`, runs the previous "
                         "build in every daemon process. {} stays quarantined.",
                         label, label);
    case BrokerAfterRollback::Earlier:
      return fmt::format("the previous build is installed and runs in the daemon's brain again; the daemon's broker "
                         "still runs the build it started with, from before the previous one (`kyt daemon stop "
                         "--force`, then `kyt daemon start`, runs the previous build in every daemon process). {} "
                         "stays quarantined.",
                         label);
    case BrokerAfterRollback::BrainOther:
      return fmt::format("the previous build is installed and runs in the daemon's broker again, but the daemon's "
                         "brain still runs another build (`kyt daemon stop --force`, then `kyt daemon start`, runs "
                         "the previous build in every daemon process). {} stays quarantined.",
                         label);
    case BrokerAfterRollback::Stopped:
      return fmt::format("the previous build is installed again and {} stays quarantined; the daemon is stopped: "
                         "`kyt daemon start` starts it on the previous build.",
                         label);
  }
  return fmt::format("the daemon runs the previous build again and {} stays quarantined.", label);
}

}  // namespace

bool previous_build_is_another_homes(const std::filesystem::path& releases, std::uint64_t quarantine,
                                     const std::filesystem::path& installed) {
  const auto ran = daemon::read_home_build(releases);
  // The record speaks for one release only: with version 7 on record, a question about release 6
  // gives false.
  if (!ran || ran->version != quarantine) return false;
  // Only a folder that another data home applies to can hold another
  // home's build: in one this home alone uses, a build other than the one
  // it ran was put there by hand.
  const auto homes = daemon::noted_install_homes(installed);
  const bool shared = std::any_of(homes.begin(), homes.end(), [&](const std::string& home) {
    std::error_code ec;
    // The normalised comparison also works for folders that do not exist; equivalent catches the
    // same folder reached by another spelling, such as a symlink. When equivalent fails, the noted
    // home counts as another one.
    const bool same = std::filesystem::path(home).lexically_normal() == releases.lexically_normal() ||
                      (std::filesystem::equivalent(home, releases, ec) && !ec);
    return !same;
  });
  if (!shared) return false;
  const auto now = proto::file_sha256_hex(installed);
  return now && *now != ran->sha256;
}

std::string rolled_back_line(std::string_view head, std::string_view label, BrokerAfterRollback broker,
                             bool another_homes) {
  // Each outcome text is a full sentence with its stop, which lets the sentence below be appended
  // after a space.
  std::string line = fmt::format("{} \u2014 {}", head, outcome(label, broker));
  if (another_homes) {
    line += " The previous build is the one another data home installed in the same folder meanwhile, not the build "
            "this data home ran before the update.";
  }
  return line;
}

}  // namespace kyt::cli
