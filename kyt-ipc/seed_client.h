#pragma once
// The clients of the seed socket: the daemon's liveness probe, the hand-over
// of session seeds, and the stop request with its time bounds. Each call
// opens its own connection (hello with the role brain first). Failures are
// the local-socket and frame errors, passed on unchanged, plus:
//   "expected pong" (InvalidData), "expected stopping ack" (InvalidData),
//   "seed stop-path connect exceeded the bound (busy-name teardown window)"
//   (TimedOut), "daemon acked stopping but kept answering past the stop
//   barrier" (TimedOut), "daemon acked stopping but its process <pid> was
//   still running past the stop barrier" (TimedOut).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "kyt-ipc/socket_addr.h"
#include "kyt-proto/ipc_error.h"
#include "kyt-proto/ipc_seed_map.h"

namespace kyt::daemon {

// Sends "ping" and reads one reply. Success when its kind is "pong", else
// InvalidData "expected pong". No time bound of its own.
proto::IpcResult<void> seed_ping(const SocketAddr& seed_socket);

// Files `seed` with the daemon. Success once any reply frame came back; its
// content is not looked at.
proto::IpcResult<void> seed_put(const SocketAddr& seed_socket, const proto::Seed& seed);

// Takes the seed filed under `parent_pid`: the seed, nullopt when there was
// none, or InvalidData when the reply's payload is not a seed result (its
// kind is not looked at).
proto::IpcResult<std::optional<proto::Seed>> seed_take(const SocketAddr& seed_socket, std::uint32_t parent_pid);

// The time bounds of stop_daemon and the clock it reads.
struct StopBounds {
  std::chrono::milliseconds connect = std::chrono::seconds(2);  // the connect
  std::chrono::milliseconds ping = std::chrono::seconds(2);     // each ping
  std::chrono::milliseconds barrier = std::chrono::seconds(5);  // stop barrier after the ack
  std::chrono::milliseconds ping_gap = std::chrono::milliseconds(10);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Asks the daemon to stop: connects (at most bounds.connect, on a worker
// thread), sends "stop", requires "stopping", then pings until a ping fails
// other than by timing out and waits until the server's process (its peer
// pid; not when that is this process) has ended. Success once the daemon
// stopped answering and its process is gone; the
// connect, write or read error, "expected stopping ack", the connect bound's
// TimedOut, or the stop barrier's TimedOut when it still answered
// bounds.barrier after the ack.
proto::IpcResult<void> stop_daemon(const SocketAddr& seed_socket, const StopBounds& bounds = {});

}  // namespace kyt::daemon
