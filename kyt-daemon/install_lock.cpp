#include "kyt-daemon/install_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-daemon/unlanded_swap.h"
#include "kyt-platform/folder_access.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/same_file.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

fs::path install_folder(const fs::path& exe) {
  const fs::path folder = exe.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// "<name>.tmp.<digits>-<digits>": the temporary file of a swap of `name`.
bool is_swap_temp_of(const std::string& file, const std::string& name) {
  const std::string prefix = name + ".tmp.";
  if (!file.starts_with(prefix)) return false;
  const std::string rest = file.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i != dash && (rest[i] < '0' || rest[i] > '9')) return false;
  }
  return true;
}

void remove_swap_temps(const fs::path& folder, const std::set<std::string>& names) {
  // A folder that cannot be listed has nothing removed from it.
  const auto listed = platform::list_folder(folder);
  for (const auto& entry : listed.value_or(std::vector<fs::directory_entry>{})) {
    const std::string file = entry.path().filename().native();
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    for (const std::string& name : names) {
      if (is_swap_temp_of(file, name)) {
        std::error_code rm;
        fs::remove(entry.path(), rm);
        break;
      }
    }
  }
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<platform::FileLock, DaemonError> lock_install_folder(const fs::path& exe,
                                                                   const std::function<void()>& on_wait) {
  const fs::path folder = install_folder(exe);
  auto tried = platform::FileLock::try_acquire_folder(folder);
  if (!tried) return std::unexpected(tried.error().message());
  if (*tried) return std::move(**tried);
  if (on_wait) on_wait();
  auto held = platform::FileLock::acquire_folder(folder);
  if (!held) return std::unexpected(held.error().message());
  return std::move(*held);
}

std::expected<std::optional<platform::FileLock>, DaemonError> lock_install_folder_within(
    const fs::path& exe, std::chrono::milliseconds bound, const std::function<void()>& on_wait) {
  const fs::path folder = install_folder(exe);
  auto tried = platform::FileLock::try_acquire_folder(folder);
  if (!tried) return std::unexpected(tried.error().message());
  if (*tried) return std::move(*tried);
  if (on_wait) on_wait();
  auto held = platform::FileLock::acquire_folder_within(folder, bound);
  if (!held) return std::unexpected(held.error().message());
  return std::move(*held);
}

std::optional<DroppedPending> settle_cut_short_apply(const fs::path& releases, const fs::path& exe) {
  std::optional<DroppedPending> dropped;
  std::set<std::string> names{exe.filename().native()};
  const auto record = read_applied_state(releases);
  const auto* pending = record ? std::get_if<AppliedPending>(&*record) : nullptr;
  if (pending != nullptr) {
    const auto installed = swapped_executable_path(pending->rollback_binary, pending->version);
    if (installed) names.insert(installed->filename().native());
    if (installed && pending_swap_state(releases, *pending) == PendingSwap::CutShort) {
      const fs::path kept = pending->rollback_binary;
      const UnlandedSwap why = unlanded_swap(releases, *pending);
      std::error_code ec;
      // A swap that took the installed file away before the new one landed
      // (as builds before the kept link did) gets it back first.
      if (!fs::exists(*installed, ec) && ::rename(kept.c_str(), installed->c_str()) == 0) sync_folder(install_folder(*installed));
      // The record no longer names the kept file before that goes.
      platform::PlatformResult<void> written;
      if (pending->prior_version) {
        written = write_applied_state(releases, AppliedDone{*pending->prior_version, std::nullopt}, true);
      } else {
        std::error_code rm;
        fs::remove(releases / "applied-state.json", rm);
        if (rm) written = std::unexpected(platform::PlatformError::from_errno(rm.value()));
      }
      if (written) {
        // Peers read the last event: the release is staged and not applied
        // again, as before the apply.
        (void)write_last_outcome(releases, "staged");
        dropped = DroppedPending{*pending, why};
      }
      if (written && platform::same_file(kept, *installed)) {
        std::error_code rm;
        fs::remove(kept, rm);
      }
    }
    if (installed) remove_swap_temps(install_folder(*installed), names);
  }
  remove_swap_temps(install_folder(exe), names);
  // Builds kept only because a process ran them (a `kyt rc` client started
  // before an update, a daemon since restarted) go once nothing runs them;
  // this home's way back stays, also that of a promoted record older builds
  // wrote without naming it ("<name>.old-<its version>").
  std::vector<std::string> keep;
  const auto now = read_applied_state(releases);
  // A promoted record's way back that is gone (put back as the installed
  // build by hand, the way back from a build that keeps crashing) is named
  // no more: the record names only builds that are there.
  if (const auto* done = now ? std::get_if<AppliedDone>(&*now) : nullptr; done && done->rollback_binary) {
    std::error_code gone_ec;
    if (fs::symlink_status(*done->rollback_binary, gone_ec).type() == fs::file_type::not_found)
      (void)write_applied_state(releases, AppliedDone{done->version, done->artifact_sha256, std::nullopt}, true);
  }
  if (auto way_back = way_back_of(now)) keep.push_back(std::move(*way_back));
  if (const auto* done = now ? std::get_if<AppliedDone>(&*now) : nullptr)
    keep.push_back(kept_build_path(exe, done->version).filename().native());
  remove_unpinned_kept_builds(exe, keep);
  return dropped;
}

std::optional<DroppedPending> settle_abandoned_swap(const fs::path& releases, const fs::path& exe) {
  const std::string name = exe.filename().native();
  const std::string prefix = name + ".tmp.";
  bool abandoned = false;
  // A folder that cannot be listed shows no abandoned swap: nothing is
  // settled, and the next start looks again.
  const auto listed = platform::list_folder(install_folder(exe));
  for (const auto& entry : listed.value_or(std::vector<fs::directory_entry>{})) {
    const std::string file = entry.path().filename().native();
    if (!is_swap_temp_of(file, name)) continue;
    const std::string pid = file.substr(prefix.size(), file.find('-', prefix.size()) - prefix.size());
    if (pid.size() > 9 || !platform::pid_alive(static_cast<platform::Pid>(std::stoul(pid)))) {
      abandoned = true;
      break;
    }
  }
  if (!abandoned) return std::nullopt;
  return settle_cut_short_apply_unless_busy(releases, exe);
}

std::optional<DroppedPending> settle_cut_short_apply_unless_busy(const fs::path& releases, const fs::path& exe) {
  auto lock = platform::FileLock::try_acquire_folder(install_folder(exe));
  if (lock && *lock) return settle_cut_short_apply(releases, exe);
  return std::nullopt;
}

}  // namespace kyt::daemon
