#include "kyt-daemon/daemon_hooks.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-daemon/build_acceptance.h"
#include "kyt-daemon/install_lock.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-identity/release_keys_file.h"
#include "kyt-ipc/brain_ready.h"
#include "kyt-ipc/brain_restarts.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/data_home.h"
#include "kyt-store/read_text_file.h"

namespace kyt::daemon {

DaemonHooks::DaemonHooks(std::optional<std::filesystem::path> home, std::function<bool()> controller_stalled,
                         RollbackNotifier notify)
    : home_(std::move(home)), controller_stalled_(std::move(controller_stalled)), notify_(std::move(notify)) {}

std::optional<std::filesystem::path> DaemonHooks::home() const {
  if (home_) return home_;
  auto resolved = platform::data_home();
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

std::optional<AppliedRecord> DaemonHooks::pending_apply() {
  auto dir = home();
  if (!dir) return std::nullopt;
  return read_applied_state(releases_dir_in(*dir));
}

std::optional<std::uint64_t> DaemonHooks::ready_generation() {
  auto dir = home();
  if (!dir) return std::nullopt;
  return ready_generation_at(brain_ready_path_in(*dir));
}

void DaemonHooks::clear_ready() {
  auto dir = home();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::remove(brain_ready_path_in(*dir), ec);
}

void DaemonHooks::mark_applied(std::uint64_t version) {
  auto dir = home();
  if (!dir) return;
  const auto releases = releases_dir_in(*dir);
  // The promoted build's digest: what tells later whether `kyt` still holds it;
  // the build its swap kept stays named as the way back.
  std::optional<std::string> way_back;
  if (const auto record = read_applied_state(releases)) {
    if (const auto* pending = std::get_if<AppliedPending>(&*record); pending && pending->version == version)
      way_back = pending->rollback_binary;
  }
  [[maybe_unused]] auto a =
      write_applied_state(releases, AppliedDone{version, staged_artifact_sha256(releases, version), way_back});
  [[maybe_unused]] auto b = write_applied_version(releases, version);
  [[maybe_unused]] auto c = write_last_outcome(releases, "applied");
}

void DaemonHooks::roll_back(std::uint64_t quarantine, std::uint64_t running, const std::string& rollback_binary,
                            const std::string& reason) {
  auto dir = home();
  // An apply changing the installed build meanwhile finishes first; a
  // pending record it wrote for another swap is not this rollback's.
  std::optional<platform::FileLock> lock;
  if (const auto exe = swapped_executable_path(rollback_binary, quarantine)) {
    if (auto held = lock_install_folder(*exe)) lock.emplace(std::move(*held));
  }
  if (dir) {
    const auto record = read_applied_state(releases_dir_in(*dir));
    const auto* pending = record ? std::get_if<AppliedPending>(&*record) : nullptr;
    if (pending != nullptr && pending->version != quarantine) {
      platform::write_stderr(fmt::format("ROLLBACK_SKIPPED: v{} is no longer the pending update (v{} is) — "
                                         "nothing rolled back\n",
                                         quarantine, pending->version));
      return;
    }
    if (pending != nullptr && pending->rollback_binary != rollback_binary) {
      // The same release applied again since, with another build kept.
      platform::write_stderr(fmt::format("ROLLBACK_SKIPPED: the pending update v{} keeps its way back as {}, not {} "
                                         "— nothing rolled back\n",
                                         quarantine, proto::terminal_safe_line(pending->rollback_binary),
                                         proto::terminal_safe_line(rollback_binary)));
      return;
    }
  }
  // The record says rolled-back only once the previous executable is back in
  // place. A restore that failed leaves the record pending: the next brain
  // start runs the trial again and its rollback retries the restore.
  // A retry of a record that could not be written puts nothing back: this
  // daemon's own restore already did, and looking again at the installed
  // build (a digest of the whole file) would hold the folder's lock for it.
  const bool restored_before = unrecorded_ && unrecorded_->quarantine == quarantine &&
                               unrecorded_->rollback_binary == rollback_binary;
  const std::optional<std::filesystem::path> put_back =
      restored_before ? swapped_executable_path(rollback_binary, quarantine) : std::nullopt;
  auto restored = put_back ? std::expected<std::filesystem::path, DaemonError>(*put_back)
                           : restore_swapped_binary(dir ? std::optional(releases_dir_in(*dir)) : std::nullopt,
                                                    rollback_binary, quarantine);
  if (!restored) {
    platform::write_stderr(fmt::format("ROLLBACK_RESTORE_FAIL: {} — the rollback is retried at the next brain start\n",
                                       restored.error().message()));
    return;
  }
  // A rollback that could not be recorded before is recorded with its own
  // time and reason once it can.
  Unrecorded told{quarantine, rollback_binary, unix_now_ms(), reason};
  if (unrecorded_ && unrecorded_->quarantine == quarantine && unrecorded_->rollback_binary == rollback_binary) {
    told = *unrecorded_;
  } else if (dir && data_home_full(*dir)) {
    told.reason += "; the data home was full, so a brain could not write brain.ready, which says it is ready";
  }
  // The record names where the previous build lies now: the kept file was
  // renamed back to the installed path.
  const std::string restored_text = proto::utf8_lossy(restored->native());
  if (dir) {
    const auto releases = releases_dir_in(*dir);
    // When and why first: a status that reads the record as rolled back
    // finds them with it.
    [[maybe_unused]] auto when = write_last_rollback(releases, quarantine, told.at_ms, told.reason);
    if (auto recorded = write_applied_state(releases, AppliedRolledBack{quarantine, running, restored_text}, true);
        !recorded) {
      unrecorded_ = told;
      platform::write_stderr(fmt::format("ROLLBACK_RECORD_FAIL: {} — the previous executable is back in place; the "
                                         "rollback is recorded once it can be\n",
                                         recorded.error().message()));
      return;
    }
    unrecorded_.reset();
  }
  lock.reset();
  if (notify_) notify_(quarantine, running);
}

bool DaemonHooks::data_home_full(const std::filesystem::path& dir) {
  struct statvfs st {};
  return ::statvfs(dir.c_str(), &st) == 0 && st.f_bavail == 0;
}

std::optional<std::string> DaemonHooks::ready_exe_hash() {
  auto dir = home();
  if (!dir) return std::nullopt;
  auto text = store::read_text_file(brain_ready_path_in(*dir));
  if (!text) return std::nullopt;
  return read_ready_exe_hash(*text);
}

std::optional<std::string> DaemonHooks::staged_artifact_digest(std::uint64_t version) {
  auto dir = home();
  if (!dir) return std::nullopt;
  return staged_artifact_sha256(releases_dir_in(*dir), version);
}

bool DaemonHooks::no_stalled_controller() { return !controller_stalled_ || !controller_stalled_(); }

std::string DaemonHooks::unlanded_text(const AppliedPending& pending) {
  auto dir = home();
  if (!dir) return SupervisorHooks::unlanded_text(pending);
  const auto releases = releases_dir_in(*dir);
  return unlanded_swap_text(releases, pending, unlanded_swap(releases, pending));
}

PendingSwap DaemonHooks::pending_swap(const AppliedPending& pending) {
  auto dir = home();
  if (!dir) return PendingSwap::Landed;
  return pending_swap_state(releases_dir_in(*dir), pending);
}

void DaemonHooks::note_restarts(std::uint64_t count, std::uint64_t since_ms, const std::string& last) {
  auto dir = home();
  if (!dir) return;
  std::optional<BrainRestarts> restarts;
  if (count > 0) restarts = BrainRestarts{static_cast<std::uint64_t>(::getpid()), count, since_ms, last};
  write_brain_restarts(brain_restarts_path_in(*dir), restarts);
}

bool DaemonHooks::restart_awaited() {
  auto dir = home();
  return dir && finish_under_way_at(finish_lock_path(*dir));
}

void DaemonHooks::settle_install_folder(const std::filesystem::path& exe) {
  auto dir = home();
  if (!dir) return;
  const auto releases = releases_dir_in(*dir);
  if (const auto dropped = settle_abandoned_swap(releases, exe))
    platform::write_stderr(dropped_pending_line(releases, *dropped) + "\n");
}

}  // namespace kyt::daemon

namespace kyt::daemon {

bool DaemonHooks::accepts_build(const std::filesystem::path& exe) {
  auto dir = home();
  if (!dir) return true;
  return home_accepts_build(releases_dir_in(*dir), *dir / "identity" / store::kReleaseKeysFileName, exe,
                            "/proc/self/exe");
}

}  // namespace kyt::daemon
