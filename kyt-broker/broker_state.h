#pragma once
// The broker: the daemon's long-lived core that owns the broker socket, the
// hosted sessions and their output, and serves every client connection on
// its own thread.
//
// Locks nest only in this order: the SessionTable lock, then either the
// spawning set's lock or one session's lock, then a controller's WriteClock.
// A ConnWriter's lock is never held together with the table or a session
// lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kyt-broker/hosted_session.h"
#include "kyt-broker/op_ledger.h"
#include "kyt-broker/session_input.h"
#include "kyt-ipc/conn_gate.h"
#include "kyt-platform/local_socket.h"
#include "kyt-platform/platform_error.h"
#include "kyt-term/pty.h"

namespace kyt::daemon {

class NetHost;    // net_host.h
class MeetTable;  // broker_pair_ops.h
class PairingService;  // pairing_service.h

// What the reader thread of a session shares with the broker.
struct PtyReaderHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> cursor_answers;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes;
};

// What a spawn created for one hosted program.
struct SessionSlot {
  std::string endpoint;  // empty when the session has none
  std::string adapter;
  std::optional<std::vector<std::string>> translation_binary;
  std::optional<std::string> install_dir;
  std::shared_ptr<term::PtySurface> surface;
  std::shared_ptr<InputHandle> input;
  PtyReaderHandle reader;
  std::shared_ptr<HostedSession> session;
  std::shared_ptr<std::atomic<std::uint32_t>> respawn_count;
  // The session's input interceptor (its translation worker); null when the
  // session has none.
  std::shared_ptr<InputInterceptor> translation;
};

// The hosted sessions by id, behind one lock. Shared with every session's
// exit watcher, which removes its own entry.
struct SessionTable {
  std::mutex mutex;
  std::map<std::uint64_t, SessionSlot> slots;
  // The data home's record of what the broker hosts now (hosted_now.h);
  // empty: none is kept. Set before the broker takes connections.
  std::filesystem::path record;
};

// Writes the sessions of `table` that have an endpoint to its record, for
// the commands that cannot reach the broker. Called with the table's lock
// held after each change, so the record follows the table in order; a
// failed write is passed over (the next change writes it again).
void note_hosted_sessions(const SessionTable& table);

// Endpoint ids with a spawn in progress.
struct SpawningSet {
  std::mutex mutex;
  std::set<std::string> endpoints;
};

// A slot filled at most once with the brain supervisor's restart-request
// flag.
class BrainRestartSlot {
 public:
  // Fills the slot when it is still empty; returns whether it did.
  bool fill(std::shared_ptr<std::atomic<bool>> flag);
  // The flag, or null while the slot is empty.
  std::shared_ptr<std::atomic<bool>> flag() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct BrokerState {
  BrokerState(platform::LocalListener listener, std::string socket_name, std::shared_ptr<OpLedger> ledger,
              std::shared_ptr<NetHost> net, std::uint64_t ring_capacity);
  ~BrokerState();
  BrokerState(const BrokerState&) = delete;
  BrokerState& operator=(const BrokerState&) = delete;

  platform::LocalListener listener;  // used by the accept loop only
  std::string socket_name;
  // The bound on concurrent connections and the start of their threads.
  std::shared_ptr<ConnGate> gate;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<OpLedger> ledger;
  std::atomic<std::uint64_t> next_session_id{1};
  // Random for each broker: with a session's id it names that run of its
  // program across restarts of the daemon.
  const std::uint64_t run_id;
  std::uint64_t ring_capacity = 4096;
  // The network host, or null while the daemon runs without a network. Set
  // at start or once later by the bind retry; read by every operation.
  std::shared_ptr<NetHost> net_host() const { return net_.load(); }
  // Fills the slot when it is still empty; false (and nothing changed) when
  // a host was already set.
  bool attach_net_host(std::shared_ptr<NetHost> host);
  BrainRestartSlot brain_restart;
  std::shared_ptr<MeetTable> meets;
  // Runs "pair-meet" and the joins; used only while a network host is set.
  std::shared_ptr<PairingService> pairing;
  SpawningSet spawning;

  // Fills the brain restart slot with the supervisor's restart-request flag
  // (only while the slot is empty); returns whether it was filled.
  bool set_brain_restart_flag(std::shared_ptr<std::atomic<bool>> flag) { return brain_restart.fill(std::move(flag)); }

  // True when some session's controller without a name ("by") has been
  // blocked in a frame write for at least the controller write deadline.
  // Evicts nothing.
  bool any_controller_stalled();

  // The number of sessions listed in the table.
  std::size_t live_session_count();

  // The endpoint ids of the listed sessions that have one.
  std::vector<std::string> hosted_endpoints();

  // Kills every listed session's program with all it started (the daemon's
  // stop);
  // the exit watchers then announce the exits and remove the slots. Returns
  // the process ids of the programs it killed.
  std::vector<std::uint32_t> kill_all_sessions();

 private:
  std::atomic<std::shared_ptr<NetHost>> net_;
};

// How long start_broker waits for the broker socket's name while another
// listener holds it (a predecessor of this data home on its way out; the
// caller holds the daemon's instance lock, so no live daemon can).
inline constexpr std::chrono::milliseconds kBrokerNameWait{3000};

// Binds the broker socket `socket_name`, loads and opens the journal at
// `journal` (creating its folder) and builds the broker's state with the
// given network host (null for none) and ring capacity (the daemon passes
// 4096). Returns the bind, folder, load or open error.
platform::PlatformResult<std::shared_ptr<BrokerState>> start_broker(std::string socket_name,
                                                                    std::filesystem::path journal,
                                                                    std::shared_ptr<NetHost> net,
                                                                    std::uint64_t ring_capacity);

// Accepts clients forever, serving each on its own detached thread; returns
// only when accepting fails for good (running short of descriptors or memory
// is waited out). A connection past the gate's bound, or one whose thread the
// system refuses, is closed unserved.
void broker_accept_loop(std::shared_ptr<BrokerState> state);

// Serves one accepted connection: the hello, then requests until the client
// goes away; then releases the connection's subscriptions.
void dispatch_broker_ops(std::shared_ptr<BrokerState> state, platform::LocalStream conn);

// The process-wide controller stall-eviction counters: how many controllers
// were evicted for a stalled write since the process started, and the Unix
// time in milliseconds of the last eviction (0 before the first).
std::uint64_t stall_evict_count();
std::uint64_t stall_evict_last_ms();

}  // namespace kyt::daemon
