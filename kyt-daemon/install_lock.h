#pragma once
// The install folder's lock, and the settling of what an apply cut short
// left in the folder. Every step that changes the installed executable or
// the record naming its kept previous build (an apply's check and swap, a
// rollback, the settling) holds an exclusive flock on the install folder
// itself: two applies, or an apply and a rollback, take turns, and nothing
// is created in the folder for it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "kyt-daemon/daemon_error.h"
#include "kyt-daemon/unlanded_swap.h"
#include "kyt-platform/file_lock.h"

namespace kyt::daemon {

// The lock on the folder of `exe`, waiting while another holds it
// (`on_wait` runs once before that wait). The open or lock error's text.
std::expected<platform::FileLock, DaemonError> lock_install_folder(const std::filesystem::path& exe,
                                                                   const std::function<void()>& on_wait = {});
// Like lock_install_folder, waiting at most `bound`: nullopt once that
// passed with the lock still held elsewhere.
std::expected<std::optional<platform::FileLock>, DaemonError> lock_install_folder_within(
    const std::filesystem::path& exe, std::chrono::milliseconds bound, const std::function<void()>& on_wait = {});

// Under that lock, what an apply killed midway left: a pending record
// whose swap was cut short (see PendingSwap) is replaced by the state before
// it (applied at its prior version, or no record), the kept build goes back
// to the installed path when that is missing and is removed when it is the
// installed build itself; then the temporary files of a swap
// ("<name>.tmp.<pid>-<n>") of the installed executable and of `exe` are
// removed, and so are the builds kept beside `exe` that nothing needs any
// more (remove_unpinned_kept_builds, this home's way back kept); a promoted
// record stops naming a way back that is gone from the folder. Errors are
// ignored: what stays is settled next time. A pending record it replaced is
// returned with what became of its swap (the caller tells it:
// dropped_pending_line), and `last-outcome.json` then says "staged".
std::optional<DroppedPending> settle_cut_short_apply(const std::filesystem::path& releases,
                                                     const std::filesystem::path& exe);
// settle_cut_short_apply when the lock is free now; an apply that holds it
// settles what it finds itself.
std::optional<DroppedPending> settle_cut_short_apply_unless_busy(const std::filesystem::path& releases,
                                                                 const std::filesystem::path& exe);
// settle_cut_short_apply_unless_busy once the folder of `exe` holds a
// temporary file of a swap whose writer (the process its name names) has
// ended: what a killed apply left goes while the daemon runs.
std::optional<DroppedPending> settle_abandoned_swap(const std::filesystem::path& releases,
                                                    const std::filesystem::path& exe);

}  // namespace kyt::daemon
