#pragma once
// The broker process's main (`kyt daemon run`): the one long-lived daemon
// process of a data home. Start-up order: the single-instance lock (taken by
// the caller before anything else), de-elevation, the sweep of stale git
// lock files, the start-up subnet attachments, the node key and the network
// bind, the broker socket and its journal, the service threads, the brain
// reap group and the brain supervisor, the seed socket, `daemon.pid`; then
// the main thread serves the seed socket until a client asks it to stop.
// On stop every brain and every hosted session is killed with its process
// group and the process ends.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-daemon/daemon_error.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/daemon_preflight.h"
#include "kyt-platform/file_lock.h"
#include "kyt-proto/ipc_error.h"
#include "kyt-proto/node_key.h"

namespace kyt::daemon {

class NetHost;  // net_host.h

// The ring capacity the daemon gives its broker.
inline constexpr std::uint64_t kBrokerRingCapacity = 4096;
// How long a starting daemon waits for the instance lock of a daemon that
// is still on its way out.
inline constexpr std::chrono::milliseconds kInstanceLockWait{3000};

// <data home>/daemon.pid: the broker's process id in decimal digits, no line
// break; written once the seed socket listens, never removed.
std::filesystem::path daemon_pid_path();

// Takes the instance lock at `path` (daemon_instance.h), trying every 25 ms
// for at most `wait`. The wait is for a holder on its way out: as soon as
// `holder_serves` (when given) says the holder serves, the wait ends. Once
// taken, `stop_came` (when given) is asked whether a stop came since this
// daemon started; then the lock is given back. The lock; Io "another daemon
// already serves this data home" when the holder serves; Io naming the lock
// file when another holder kept it through the wait without serving; Io
// kStoppedWhileStarting after a stop; or the error of opening the lock file.
proto::IpcResult<platform::FileLock> acquire_instance_lock_at(const std::filesystem::path& path,
                                                              std::chrono::milliseconds wait,
                                                              const std::function<bool()>& holder_serves = {},
                                                              const std::function<bool()>& stop_came = {});
// acquire_instance_lock_at on the lock in this data home (created when
// missing), the holder's service checked by probing the seed socket; once
// taken, this process's own runtime folder is made and recorded in the data
// home as the one this daemon serves in. The data home's, runtime folder's
// or record's error too.
proto::IpcResult<platform::FileLock> acquire_daemon_instance_lock(const std::function<bool()>& stop_came,
                                                                  std::chrono::milliseconds wait = kInstanceLockWait);

// Why a daemon that a stop overtook while it started does not serve.
inline constexpr std::string_view kStoppedWhileStarting =
    "a `kyt daemon stop` came while this daemon was starting — it ends without serving";

// How long the daemon's shutdown waits for the brains and hosted programs
// it killed to end.
inline constexpr std::chrono::milliseconds kChildrenEndWait{3000};

// Starts the network host with the node key and the relay switch; the host
// or the bind's error text. Empty when this build has no network host.
using NetBinder = std::function<std::expected<std::shared_ptr<NetHost>, DaemonError>(const proto::SigningKey& key,
                                                                                     bool relay_disabled)>;
// The network host starter of this build (empty: none yet).
NetBinder default_net_binder();

// One bind attempt: the host, or null (net-less) after writing
// "NET_BIND_FAIL: <error> — broker runs net-less". A node key that cannot be
// loaded gives null without a line.
std::shared_ptr<NetHost> bind_net_or_netless(const NetBinder& bind);

// The network retry: sleeps 1 s, then tries bind_net_or_netless; after each
// failure writes "NET_BIND_RETRY: net still unavailable, retrying in <d>s"
// and sleeps d, d running 2, 4, 8, 16, 30, 30, ... seconds. Once a host is
// bound it is offered to `hand_over`; when that takes it "NET_ATTACHED: net
// endpoint bound on retry — brain starts the consumers" is written (a host
// refused by a filled slot is dropped silently). Returns after the offer.
void retry_net_bind(const NetBinder& bind, const std::function<bool(std::shared_ptr<NetHost>)>& hand_over,
                    const std::function<void(std::chrono::seconds)>& sleep);

// What `run_daemon` is given besides the lock.
struct DaemonRunHooks {
  // True once a stop came after this daemon process started; asked just
  // before the seed socket is served.
  std::function<bool()> stop_came;
  // Ends the node's hosted shell programs (and their wakers) at stop; the
  // ids of the programs it killed.
  std::function<std::vector<std::uint32_t>()> end_shells;
};

// The last look before the daemon serves: Io kStoppedWhileStarting when
// `stop_came` (when given) says a stop came since this daemon started;
// otherwise what `serve` gives.
proto::IpcResult<void> serve_unless_stopped(const std::function<bool()>& stop_came,
                                            const std::function<proto::IpcResult<void>()>& serve);

// Runs the daemon in this process, holding `instance_lock` until it
// returns. Success after a stop (or after handing over to an unelevated
// copy); Io kStoppedWhileStarting, without serving, when a stop came before
// it served; the error that kept it from serving otherwise (the caller
// prints "DAEMON_EXIT: <error>").
// After a stop it returns once the brains, hosted programs and shells it
// killed have ended (at most kChildrenEndWait).
proto::IpcResult<void> run_daemon(platform::FileLock instance_lock, const DaemonRunHooks& hooks = {});

}  // namespace kyt::daemon
