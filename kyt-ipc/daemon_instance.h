#pragma once
// The files that keep one daemon per data home:
// - the instance lock "daemon.lock" in the data home, held by a daemon from
//   the start of `daemon run` until its process ends, whatever runtime folder
//   the daemon serves in (that folder is recorded beside it,
//   runtime_dir.h). Its holder writes into it its process id and start time
//   ("<pid> <start ticks>"), so a command finds the daemon of the data home
//   even when its sockets cannot be reached;
// - the stop lock "daemon.stopping" in the data home, held by a `daemon
//   stop` for the whole of the stop, so status and start can tell that a
//   stop is under way;
// - the stop mark "daemon.stop-mark" in the data home, rewritten by every
//   `daemon stop` with its process id, the time since boot (CLOCK_BOOTTIME,
//   in nanoseconds) and the boot's id: a text no earlier stop wrote. A daemon
//   whose process started before the last stop (the mark changed since it
//   first read it, or the mark is surely younger than the process) is
//   overtaken by that stop: it ends without taking the data home or
//   serving. So a stop also ends a daemon on its way up, and a daemon that
//   waited for the lock does not take over after a stop. The mark outlives
//   the stop (a daemon started before it may still be on its way up), and it
//   is kept where the daemon's runtime folder cannot take it away.
// And the launch gate "daemon.launch-gate", a lock beside them: a
// `daemon stop` closes it (holds it exclusively) from before it marks until
// the daemon is gone, and a shell program started outside the broker passes
// it (holds it shared) from before the start until its id is recorded. So
// such a launch is either recorded before the daemon's stop sweeps the
// shells, and ended by it, or finds a stop under way and starts nothing.
// None of them is in the runtime folder, which holds only the sockets of a
// daemon that serves.
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-platform/file_lock.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

// <data home>/daemon.stop-mark.
std::filesystem::path stop_mark_path(const std::filesystem::path& home);

// <data home>/daemon.launch-gate.
std::filesystem::path launch_gate_path(const std::filesystem::path& home);

struct InstanceFiles {
  std::filesystem::path lock;
  std::filesystem::path stop_mark;
  std::filesystem::path launch_gate;
};

// The files of this data home; the data home's error when it cannot be
// resolved.
proto::IpcResult<InstanceFiles> instance_files();

// The stop mark's text; empty when there is none (or it cannot be read).
std::string read_stop_mark(const std::filesystem::path& path);

// Rewrites the stop mark with this process's id and the time since boot.
proto::IpcResult<void> write_stop_mark(const std::filesystem::path& path);

// The mark's time since boot in nanoseconds; nullopt when it has none, or
// when it names another boot of the machine than this one (the mark is
// "<pid> <ns> <boot id>").
std::optional<std::uint64_t> stop_mark_time(std::string_view mark);

// Whether a stop came after this process started: reads the stop mark now;
// the function given back is true once the mark has changed since, or when
// it was written surely after this process started (a clock tick of slack,
// as the process's start time is kept in ticks). A mark the process cannot
// place in time, or whose time lies past the clock (written before a
// reboot), counts only when it changes.
std::function<bool()> stop_came_since_start(const std::filesystem::path& path);

// Why a launch started nothing.
inline constexpr std::string_view kStopUnderWay = "a `kyt daemon stop` is under way — nothing starts until it ends";
inline constexpr std::string_view kStoppedMeanwhile =
    "a `kyt daemon stop` came while this was starting — nothing was started";

// Closes the launch gate at `path` for a stop: tries every 10 ms for at
// most `wait` (a launch holds the gate only for a moment); nullopt when it
// could not be had in time or opened, and the stop goes on without it.
std::optional<platform::FileLock> close_launch_gate(const std::filesystem::path& path,
                                                    std::chrono::milliseconds wait = std::chrono::seconds(2));

// The pass of one launch through the gate at `gate`, made when the launch is
// asked for: the stop mark at `mark` is read now. Each call passes the gate
// and gives the shared hold to keep until the launched program's id is
// recorded; Io kStopUnderWay while a stop holds the gate closed, Io
// kStoppedMeanwhile once the mark has changed (a stop came since the launch
// was asked for, so it starts nothing), or the error of opening the gate.
using LaunchPass = std::function<proto::IpcResult<platform::FileLock>()>;
LaunchPass launch_pass_at(const std::filesystem::path& gate, const std::filesystem::path& mark);
// launch_pass_at for this data home; a pass that fails with the data
// home's error when it cannot be resolved.
LaunchPass launch_pass();

// True while some process holds the lock at `path` (platform::daemon_lock_held).
bool instance_lock_held(const std::filesystem::path& path);

// The process holding an instance lock, as it recorded itself.
struct InstanceHolder {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;  // platform::process_start_ticks
  bool operator==(const InstanceHolder&) const = default;
};

// Writes this process's id and start time into the instance lock at `path`,
// which this process holds; the error of opening or writing it.
proto::IpcResult<void> record_instance_holder(const std::filesystem::path& path);

// The holder recorded in the instance lock at `path`, while the lock is held
// and the recorded process still runs with the recorded start time; nullopt
// otherwise (nobody holds it, or a new holder has not recorded itself yet).
std::optional<InstanceHolder> instance_holder(const std::filesystem::path& path);

// <data home>/daemon.pid: the serving daemon's process id in decimal digits,
// written once its seed socket listens.
std::filesystem::path daemon_pid_file(const std::filesystem::path& home);

// Whether `holder` has served: the pid file at `pid_file` (daemon.pid)
// names it.
bool holder_has_served(const InstanceHolder& holder, const std::filesystem::path& pid_file);

// When the sockets of the daemon holding data home `home` cannot be found
// because the record of its runtime folder (daemon.sockets) does not read:
// why, naming the record; nullopt when the record reads or no daemon holds
// the data home (its folder or sockets are gone instead).
std::optional<std::string> sockets_record_problem(const std::filesystem::path& home);

// <data home>/daemon.stopping.
std::filesystem::path stop_lock_path(const std::filesystem::path& home);

// Takes the stop lock at `path` for one stop, waiting while another stop
// holds it; nullopt when it cannot be opened (the stop goes on without it).
std::optional<platform::FileLock> hold_stop_lock(const std::filesystem::path& path);

// True while a stop holds the stop lock at `path`.
bool stop_under_way_at(const std::filesystem::path& path);

// <data home>/update.finishing: held by a `kyt update apply --finish` from
// the start of the daemon it runs a new build in to its own end. After a
// rollback it restarts that daemon onto the previous build itself.
std::filesystem::path finish_lock_path(const std::filesystem::path& home);
// Takes it (nullopt when it cannot be opened: the apply goes on without it),
// emptying what an earlier holder noted in it.
std::optional<platform::FileLock> hold_finish_lock(const std::filesystem::path& path);
// Like hold_finish_lock, waiting at most `bound`: `timed_out` once that
// passed with another apply holding it (and then nothing is held).
struct FinishLockWait {
  std::optional<platform::FileLock> held;
  bool timed_out = false;
};
FinishLockWait hold_finish_lock_within(const std::filesystem::path& path, std::chrono::milliseconds bound);
// True while an apply holds it.
bool finish_under_way_at(const std::filesystem::path& path);
// Notes in the finish lock `held` that this process installed its build (or
// found one installed) and stays until the trial's verdict and the restart
// after it ("trial <pid>"): the applies of other data homes in the same
// install folder wait for this process to end before they change the folder.
void note_finish_trial(const platform::FileLock& held);
// The process that holds the finish lock at `path` and noted its trial in
// it, while it runs; nullopt otherwise.
std::optional<std::uint32_t> finish_trial_holder(const std::filesystem::path& path);

}  // namespace kyt::daemon
