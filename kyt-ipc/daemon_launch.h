#pragma once
// The launch ladder: starting `<executable> daemon run --detached` as a
// background process that outlives the command that started it. Rungs are
// tried in order until one reports success:
//   WMI        a transient unit of the user's service manager
//              (`systemd-run --user`), when a user manager answers;
//   SCHTASKS   a one-shot task scheduler: none on this platform, so the
//              rung always reports itself unavailable;
//   BREAKAWAY  a process outside the caller's session and tree (double
//              fork, setsid);
//   IN_JOB     a plain child in a process group of its own, inside the
//              caller's session.
// Launching only starts the process; waiting until it answers is the
// caller's business (daemon_probe.h).
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-platform/platform_error.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

enum class LaunchRung : std::uint8_t { WMI, SCHTASKS, BREAKAWAY, IN_JOB };

// The rung's name as printed and written to the marker file ("WMI",
// "SCHTASKS", "BREAKAWAY", "IN_JOB").
std::string_view rung_name(LaunchRung rung);

// Always four entries. The default order, or four times the rung named by
// `forced` when it is exactly "wmi", "schtasks", "breakaway" or "injob"
// (byte for byte; anything else, or nullopt, gives the default).
using LaunchLadder = std::array<LaunchRung, 4>;
LaunchLadder launch_ladder_from(std::optional<std::string_view> forced);
// launch_ladder_from KYT_FORCE_LAUNCH_RUNG.
LaunchLadder launch_ladder();

// The arguments after the executable: "daemon", "run", "--detached".
std::vector<std::string> daemon_run_args();

// How spawn_detached places the new process.
enum class DetachMode : std::uint8_t {
  InJob,      // a child of ours in a new process group, in our session
  Breakaway,  // double fork and setsid: a new session, re-parented at once
};

// Starts `executable` with `arguments` (argv, no shell) in the background:
// standard streams on /dev/null, no other descriptor of ours, default signal
// handling, this process's environment and folder. Returns the new process's
// id, or the error of the failed start (an exec failure included).
platform::PlatformResult<std::uint32_t> spawn_detached(const std::string& executable,
                                                       const std::vector<std::string>& arguments, DetachMode mode);

// The environment entries ("NAME=value") a daemon started by the service
// manager is given: every KYT_ variable, and the variables that place the
// data home and the runtime folder (XDG_DATA_HOME, XDG_RUNTIME_DIR, HOME),
// so that it serves the same sockets the caller probes. Order of `environ`.
std::vector<std::string> carried_environment(const std::vector<std::string>& environ_entries);

// What launch_daemon works with; tests replace the pieces.
struct LaunchDeps {
  // This process's executable path, or the error.
  std::function<std::expected<std::string, proto::IpcError>()> executable;
  std::function<bool()> is_elevated;
  // Runs one rung; the pid it reports, or its error.
  std::function<proto::IpcResult<std::uint32_t>(LaunchRung rung, const std::string& exe,
                                                const std::vector<std::string>& args)>
      run_rung;
  LaunchLadder ladder{};
  std::optional<std::string> marker_path;  // KYT_LAUNCH_RUNG_MARKER
  // Writes one line on standard error.
  std::function<void(std::string_view line)> emit;
};

// The real pieces, the ladder and the marker path from the environment.
LaunchDeps default_launch_deps();

// Runs one rung for real.
proto::IpcResult<std::uint32_t> run_launch_rung(LaunchRung rung, const std::string& exe,
                                                const std::vector<std::string>& args);

// Launches the daemon. Success when a rung started it, with "DAEMON_LAUNCH_VIA_<RUNG>: pid <n>" (and for IN_JOB the
// "DETACH_IN_JOB: ..." line) on standard error and the rung's name in the
// marker file; else the last rung's error, or the executable lookup's. As
// root it first says elevated_daemon_inherits_line. The started process's id.
proto::IpcResult<std::uint32_t> launch_daemon(const LaunchDeps& deps);
proto::IpcResult<std::uint32_t> launch_daemon();

// `daemon run --detached`: points standard input, output and error at
// /dev/null, so the daemon keeps nothing of the terminal it came from.
void detach_console();

// When standard error is a pipe (the log could not be opened and it is
// still the launcher's), points standard input, output and error at
// /dev/null; otherwise does nothing.
void drop_pipe_stdio();

}  // namespace kyt::daemon
