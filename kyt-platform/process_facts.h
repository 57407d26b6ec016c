#pragma once
// Facts about processes, read from /proc: liveness, parent links, image,
// command line and start time, plus ending a whole process tree.
// Every function is stateless and safe to call from any thread; refusals of
// the system come back as false, nullopt or an empty list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyt-platform/platform_error.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

using Pid = std::uint32_t;

// True when a process with this id exists and is not a zombie: kill(pid, 0)
// succeeds or fails with EPERM, and /proc does not show it as ended.
// False for 0 and for ids that do not fit a pid_t.
bool pid_alive(Pid pid);
// A descriptor that polls readable once process `pid` has ended (a pidfd),
// so a wait for that end is an event; none when the process is gone already
// or the system has no pidfd.
UniqueFd process_end_fd(Pid pid);

// The parent process id of the calling process; nullopt when unknown.
std::optional<Pid> parent_pid();

// Parent process id of `pid` from /proc/<pid>/stat; nullopt when unreadable.
std::optional<Pid> parent_pid_of(Pid pid);

// The state letter of `pid` from /proc/<pid>/stat (field 3: R running, S
// sleeping, D waiting in the kernel, T stopped by a signal, t stopped by a
// tracer, Z ended and not reaped...); nullopt when unreadable.
std::optional<char> process_state(Pid pid);

// Ids of the calling process's ancestors, nearest first: at most 40, stopping
// at the first repeated id, at 0 or at a process that cannot be read.
std::vector<Pid> ancestor_pids();

// One (pid, parent pid) pair per running process in /proc listing order;
// empty when /proc cannot be listed.
std::vector<std::pair<Pid, Pid>> process_table();

// Ids of every process descending from `root`, breadth first, root excluded;
// empty for 0.
std::vector<Pid> descendant_pids(Pid root);

// Kills every descendant of `root` (deepest first), then `root` itself, with
// SIGKILL, after stopping the whole tree (SIGSTOP, root first) so that no
// process in it starts one the kill misses. Each process is pinned through a
// pidfd and its start time checked against the one seen while walking, so a
// reused id is never signalled. An error naming the process and the
// system's refusal when the root cannot be signalled (ESRCH: no such
// process, as for 0; EPERM: not ours), and then nothing is done; or when a
// process of the tree cannot be killed, the others being killed.
PlatformResult<void> kill_process_tree(Pid root);

// Kills every descendant of `root` as kill_process_tree does, leaving `root`
// itself running: for a reaper (spawn_below_reaper) that ends once its
// program has, and so ends only after the program is gone. An error naming
// a process that could not be killed, the others being killed.
PlatformResult<void> kill_process_descendants(Pid root);

// Kills every descendant of the calling process as kill_process_tree does,
// leaving the caller itself running; the ids of the descendants it signalled.
// For a child subreaper (child_reaper.h) that is everything it started,
// orphans of its children included.
std::vector<Pid> kill_own_descendants();

// File name (last component) of the process's executable, " (deleted)"
// removed; nullopt for 0 or when /proc/<pid>/exe cannot be read.
std::optional<std::string> process_image_name(Pid pid);

// Full path of the process's executable, " (deleted)" removed; nullopt when
// unreadable.
std::optional<std::string> process_image_path(Pid pid);

// Whether the process runs the file at `path` now (the same file, however
// either was renamed since); false when either cannot be read.
bool process_runs_file(Pid pid, const std::filesystem::path& path);

// Whether any process runs the file at `path` now (the same file, however
// it was renamed since); false when the file cannot be read. A build that
// takes the build lock (build_lock.h) is run exactly while the lock is held
// on it, by whichever user. For an older build, a process whose image this
// one may not look at (another user's) and that holds no lock on another
// build of the folder counts as running it when its program name names a
// file in that folder (through a link too), or a file named like it (what
// cannot be read is not known to be unused).
bool file_run_by_any_process(const std::filesystem::path& path);
// The ids of those processes, in /proc listing order.
std::vector<Pid> processes_running_file(const std::filesystem::path& path);

// Whether the process runs the build at `path`: that file, or a file of the
// same bytes (a copy of the build put back in its place); false when either
// cannot be read.
bool process_runs_build(Pid pid, const std::filesystem::path& path);

// The path this process's executable had when the process started: read
// once, on the first call (main makes it early). An update renames the
// running file aside and puts the new build at its old path; /proc/self/exe
// follows the rename, this keeps naming the installed executable, which is
// what a re-launch of "this program" must run. nullopt when unreadable.
std::optional<std::string> started_image_path();

// The process's arguments joined by single blanks, bytes as the process
// gave them; nullopt for 0, an unreadable or an empty command line.
std::optional<std::string> process_command_line(Pid pid);

// The calling process's own arguments after the program name, each as the
// process received it (empty arguments kept); empty when unreadable.
std::vector<std::string> own_arguments();

// Start time of the process in clock ticks after boot (/proc/<pid>/stat
// field 22); nullopt when unreadable.
std::optional<std::uint64_t> process_start_ticks(Pid pid);

// Start time of the process as Unix milliseconds (boot time + start ticks);
// nullopt when unreadable.
std::optional<std::uint64_t> process_start_unix_ms(Pid pid);

// A time, Unix milliseconds, by which the process had surely started: the
// end of the clock tick its start falls in (the start is known to a tick
// only), plus a millisecond for reading the clocks. nullopt when unreadable.
std::optional<std::uint64_t> process_started_by_unix_ms(Pid pid);

// The wall-clock time, Unix nanoseconds, at which this process's program
// began: read once, on the first call (main makes it first thing).
std::int64_t program_began_unix_ns();

// The time since boot (CLOCK_BOOTTIME, nanoseconds): steady, never set,
// and counting suspended time as /proc's start times do.
std::int64_t boot_clock_ns();

// The boot clock at which this process's program began: read once, on the
// first call (main makes it first thing, with program_began_unix_ns).
std::int64_t program_began_boot_ns();

// The process id the kernel handed out last in this process's pid namespace
// (to a process or a thread); nullopt when unreadable.
std::optional<Pid> last_allocated_pid();

// The identity of this process's pid namespace (its inode number); nullopt
// when unreadable.
std::optional<std::uint64_t> pid_namespace_id();

// A boot clock time before which the process had surely not started: the
// beginning of the clock tick its start falls in. nullopt when unreadable.
std::optional<std::int64_t> process_started_from_boot_ns(Pid pid);

// This boot's id (/proc/sys/kernel/random/boot_id); nullopt when unreadable.
std::optional<std::string> boot_id();

// `pid_alive(pid)` and, when the start time can be read, the process started
// no later than `recorded_unix_seconds` (plus a few seconds of slack for
// rounding). A process that started after the id was recorded is a
// different process that reuses the id, and counts as not alive.
bool pid_alive_since(Pid pid, std::uint64_t recorded_unix_seconds);

}  // namespace kyt::platform
