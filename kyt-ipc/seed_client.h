#pragma once
// The clients of the seed socket: the daemon's liveness probe, the hand-over
// of session seeds, and the stop request with its time bounds. Each call
// opens its own connection (hello with the role brain first). Failures are
// the local-socket and frame errors, passed on unchanged, plus:
//   "expected pong" (InvalidData), "expected stopping ack" (InvalidData),
//   "seed stop-path connect exceeded the bound (busy-name teardown window)"
//   (TimedOut), "daemon acked stopping but kept answering past the stop
//   barrier" (TimedOut), "daemon acked stopping but its process <pid> was
//   still running past the stop barrier" (TimedOut); the stop barrier being
//   the end of a wait that saw no progress (stop_wait.h).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-ipc/socket_addr.h"
#include "kyt-proto/ipc_error.h"
#include "kyt-proto/ipc_seed_map.h"

namespace kyt::daemon {

// Sends "ping" and reads one reply. Success when its kind is "pong", else
// InvalidData "expected pong". No time bound of its own.
proto::IpcResult<void> seed_ping(const SocketAddr& seed_socket);

// seed_ping, and the process that answered (the listener's pid the kernel
// recorded; nullopt when it cannot be told).
proto::IpcResult<std::optional<std::uint32_t>> seed_ping_from(const SocketAddr& seed_socket);

// Files `seed` with the daemon. Success once any reply frame came back; its
// content is not looked at.
proto::IpcResult<void> seed_put(const SocketAddr& seed_socket, const proto::Seed& seed);

// Takes the seed filed under `parent_pid`: the seed, nullopt when there was
// none, or InvalidData when the reply's payload is not a seed result (its
// kind is not looked at).
proto::IpcResult<std::optional<proto::Seed>> seed_take(const SocketAddr& seed_socket, std::uint32_t parent_pid);

// The live descendants of `pid`, read from /proc; nullopt when `pid` itself
// is not alive.
std::optional<std::size_t> live_processes_below(std::uint32_t pid);

// The time bounds of stop_daemon, the clock it reads and how it sees the
// daemon's work.
struct StopBounds {
  std::chrono::milliseconds connect = std::chrono::seconds(2);  // the connect
  std::chrono::milliseconds ping = std::chrono::seconds(2);     // each ping
  // The longest stretch after the ack in which the stop may show no
  // progress; also the least it is given.
  std::chrono::milliseconds barrier = std::chrono::seconds(5);
  // What each process running below the daemon at the ack adds to the
  // whole wait.
  std::chrono::milliseconds per_process = std::chrono::milliseconds(100);
  std::chrono::milliseconds ping_gap = std::chrono::milliseconds(10);
  // How often the processes below the daemon are counted.
  std::chrono::milliseconds count_gap = std::chrono::milliseconds(250);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The live processes below the daemon's process; nullopt when unknown.
  std::function<std::optional<std::size_t>(std::uint32_t pid)> processes_below = live_processes_below;
  // Shown once when the stop takes longer than the barrier while it still
  // progresses (empty: nothing is shown).
  std::function<void(std::string_view line)> waiting;
};

// Asks the daemon to stop: connects (at most bounds.connect, on a worker
// thread), sends "stop", requires "stopping", then pings until a ping fails
// other than by timing out and waits until the server's process (its peer
// pid; not when that is this process) has ended. The wait lasts while the
// stop progresses: the processes below the daemon (counted with
// bounds.processes_below) grow fewer, or it stops answering; it ends after
// bounds.barrier without progress, or once it outlasts bounds.barrier plus
// bounds.per_process for each process counted at the ack (StopWait).
// Success once the daemon stopped answering and its process is gone; the
// connect, write or read error, "expected stopping ack", the connect bound's
// TimedOut, or the stop barrier's TimedOut when it still answered (or ran)
// at the end of the wait.
proto::IpcResult<void> stop_daemon(const SocketAddr& seed_socket, const StopBounds& bounds = {});

// A daemon process asked to stop, as the wait for its end sees it.
struct DaemonEnd {
  std::optional<std::uint32_t> pid;  // its process, when known
  // Whether its seed socket still answers; once false it is not asked again
  // (empty: it never answers).
  std::function<bool()> answers;
  // Whether its process still runs.
  std::function<bool()> running;
  // How it was asked, for the failure's text ("daemon <asked> but ...").
  std::string asked = "acked stopping";
};

// The wait of stop_daemon after the acknowledgement (or after a signal):
// until the daemon neither answers nor runs, for as long as the stop
// progresses (StopWait, the processes below `end.pid` counted every
// bounds.count_gap). Success once it ended; the stop barrier's TimedOut
// otherwise.
proto::IpcResult<void> await_daemon_end(const DaemonEnd& end, const StopBounds& bounds = {});

// Stops the daemon process `pid` that started at `start_ticks` without its
// seed socket: SIGTERM (a reused id is never signalled), then
// await_daemon_end. Success once it has ended (at once when it is gone
// already); the signal's refusal, or the stop barrier's TimedOut.
proto::IpcResult<void> stop_by_signal(std::uint32_t pid, std::uint64_t start_ticks, const StopBounds& bounds = {});

}  // namespace kyt::daemon
