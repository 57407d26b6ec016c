#pragma once
// Finding, starting and stopping the daemon of this data home from any
// command. The daemon answers on its seed socket ("ping" -> "pong"); when
// nobody answers, a command that needs it launches `<exe> daemon run
// --detached` through the launch ladder and probes again every 25 ms until
// it answers or 5 s of sleeps have passed. Stopping is the seed socket's
// "stop" exchange with its stop barrier.
//
// The seed socket's name is computed anew for every probe and stop, so a
// process that changes KYT_HOME between calls talks to the other data home's
// daemon.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/daemon_manager.h"
#include "kyt-ipc/socket_addr.h"
#include "kyt-platform/file_lock.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

// How long one probe may take in all (connect, hello, ping, pong). A daemon
// that accepts but never answers counts as not answering once it passes.
inline constexpr std::chrono::milliseconds kProbeBound{2000};
// The start window: probes 25 ms apart, closed after 200 sleeps.
inline constexpr std::chrono::milliseconds kStartWindowStep{25};
inline constexpr std::chrono::milliseconds kStartWindow{5000};
inline constexpr std::string_view kStartWindowClosed = "daemon did not come up within the start window";

// True when the seed socket `seed` answers a ping with "pong" within
// `bound`; every failure (nobody listening, a refused hello, a wrong reply,
// a closed connection, the bound) gives false.
bool probe_seed(const SocketAddr& seed, std::chrono::milliseconds bound = kProbeBound);

// probe_seed on this data home's seed socket; false when the data home
// cannot be resolved.
bool probe_daemon();

// What a launch started, and the lines it has to say (held back by a
// start until it knows whether the launched daemon is the one that serves).
struct Launched {
  std::optional<std::uint32_t> pid;
  std::vector<std::string> lines;
};

// How long a start waits for a stop under way to end.
inline constexpr std::chrono::seconds kStopUnderWayWait{180};
inline constexpr std::string_view kStopCameWhileStarting =
    "a `kyt daemon stop` came while the daemon was starting — it ended without serving";

// What a stop whose mark could not be written means for the person.
inline constexpr std::string_view kUnmarkedStop =
    "a daemon that is still starting may not see this stop and serve after it; if `kyt daemon status` then says "
    "it runs, `kyt daemon stop` again";

struct StartOutcome {
  enum class Kind { AlreadyRunning, StartedVia, Started, StartFailed };
  Kind kind = Kind::StartFailed;
  std::string manager;     // StartedVia: the manager's name
  proto::IpcError error;   // StartFailed
};

struct StopOutcome {
  enum class Kind { NotRunning, StoppedVia, StopConfirmed, StopFailed };
  Kind kind = Kind::NotRunning;
  std::string manager;     // StoppedVia
  proto::IpcError error;   // StopFailed
};

// What the lifecycle operations work with; tests replace the pieces.
struct LifecycleDeps {
  std::function<bool()> probe;
  std::function<proto::IpcResult<Launched>()> launch;
  // The seed socket's stop exchange with its stop barrier.
  std::function<proto::IpcResult<void>()> stop_exchange;
  // Rewrites the stop mark (daemon_instance.h), so a daemon still starting
  // ends without serving.
  std::function<void()> mark_stop;
  // Closes the launch gate (daemon_instance.h) for the whole of a stop;
  // nullopt (or empty) when it could not be closed, and the stop goes on.
  std::function<std::optional<platform::FileLock>()> close_launches;
  // True while a daemon process holds the data home's instance lock.
  std::function<bool()> instance_held;
  // The process holding the instance lock (InstanceHolder); nullopt when
  // none is known (empty: never known).
  std::function<std::optional<InstanceHolder>()> holder;
  // Whether the holder has served (daemon.pid names it), so that a probe it
  // does not answer means its sockets are gone rather than not made yet.
  std::function<bool(const InstanceHolder&)> has_served;
  // Why the record of the holder's runtime folder does not read
  // (sockets_record_problem); nullopt, or empty, when it reads.
  std::function<std::optional<std::string>()> record_problem;
  // Stops the holder whose sockets cannot be reached: SIGTERM to it (pid
  // and start time checked), then the wait for its end.
  std::function<proto::IpcResult<void>(const InstanceHolder&)> stop_unreachable;
  // Takes the stop lock for the whole of a stop (empty, or nullopt: none).
  std::function<std::optional<platform::FileLock>()> hold_stop;
  // True while a stop holds the stop lock (empty: never).
  std::function<bool()> stop_under_way;
  // The stop mark's text now (empty function: no mark is looked at).
  std::function<std::string()> stop_mark;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::shared_ptr<DaemonManager> manager;
  // Writes one line on standard error.
  std::function<void(std::string_view line)> emit;
  // The daemon's log, named when the start window closes (when it is there).
  std::filesystem::path log_path;
};

// The real pieces for this data home. Its launch first makes the checks the
// daemon makes at start (check_daemon_can_start) and fails with their error,
// so a start that cannot work says why at once.
LifecycleDeps default_lifecycle_deps();

// Makes sure the daemon answers: at once, or after a launch within the
// start window. The launch's error, or TimedOut kStartWindowClosed (followed
// by " — the daemon (pid N) that holds this data home has not answered" when
// deps.holder names one, and " — see <log>" when deps.log_path is there).
proto::IpcResult<void> ensure_daemon(const LifecycleDeps& deps);
proto::IpcResult<void> ensure_daemon();

// The `daemon start` operation. A stop under way is waited for first (at
// most kStopUnderWayWait), so a daemon on its way out is never taken for one
// that runs. AlreadyRunning when the probe answers and no stop came; Started
// when a launched daemon answered within the start window (the launch's
// lines are written then), AlreadyRunning instead when the daemon that
// answered is another's that won the data home (the launch's lines are
// dropped: they name a process that does not serve); StartFailed with the
// launch's error, kStopCameWhileStarting when a stop came while the window
// was open, or the start window's.
StartOutcome start_daemon(const LifecycleDeps& deps);
StartOutcome start_daemon();

// How long a stop waits for a daemon that holds the data home but does not
// serve yet to either serve (and be stopped) or end.
inline constexpr std::chrono::milliseconds kStartingDaemonWait{10000};

// The `daemon stop` operation. The stop lock is taken (a second stop waits
// for the first) and the stop mark rewritten first; then
// StopConfirmed when the daemon acknowledged the exchange and went away, or
// when a daemon on its way up (holding the instance lock, not serving yet)
// either served and was stopped that way or ended, or when a holder that has
// served but cannot be reached (its runtime folder removed) ended after
// stop_unreachable, as is a starting daemon that did neither within
// kStartingDaemonWait (its process is known); NotRunning when nothing
// answers and nothing holds the lock; StopFailed with the exchange's or
// stop_unreachable's error, or TimedOut when a starting daemon whose process
// is not known did neither within kStartingDaemonWait. An exchange that fails because the daemon's sockets
// went meanwhile (the probe no longer answers) is followed by
// stop_unreachable, as for a daemon that could not be reached at all.
StopOutcome request_daemon_stop(const LifecycleDeps& deps);
StopOutcome request_daemon_stop();

}  // namespace kyt::daemon
