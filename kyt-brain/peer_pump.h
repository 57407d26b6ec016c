#pragma once
// The peer pump: the brain's outgoing half of node-to-node gossip. It keeps
// the member nodes of this node's subnets connected (dialling those that are
// not, with back-off), and on each task's period runs the tasks' exchanges
// with every connected peer, one subnet at a time. What peers push here
// arrives through the stream dispatcher instead; the pump never listens.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-brain/pump_paths.h"
#include "kyt-brain/pump_task.h"
#include "kyt-json/json_value.h"

namespace kyt::brain {

using PumpInstant = std::chrono::steady_clock::time_point;

// The pump's sense of time; the real clock when members are empty. Tests
// move a fake one forward instead of sleeping.
struct PumpClock {
  std::function<PumpInstant()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::uint64_t()> unix_ms;

  PumpInstant now_or_real() const;
  void sleep_or_real(std::chrono::milliseconds d) const;
  std::uint64_t unix_or_real() const;
};

// The two broker connections of one run of the loop.
class PumpLink {
 public:
  virtual ~PumpLink() = default;
  // "net-dial-submit" of `addr`: success once the broker took it.
  virtual daemon::BrokerResult<void> dial_submit(const json::Value& addr) = 0;
  // The next frame of the presence connection, waiting until `deadline`:
  // the event, nullopt for a frame of another kind, TimedOut past it.
  virtual daemon::BrokerResult<std::optional<proto::NetPresenceEvent>> next_presence(PumpInstant deadline) = 0;
  // The request connection the exchanges use (null for a link without one).
  virtual daemon::BrokerClient* requests() = 0;
};

// The address to dial a node with when none is stored: its id and no
// transport addresses; nothing when the text is no node id.
std::optional<json::Value> bare_peer_addr(std::string_view node);

// How long a failing node waits before the next dial: 5 s after the first
// failure, doubling up to 300 s; a connection clears it.
class DialBackoff {
 public:
  // Raises the node's back-off and sets its next dial to `at` + it.
  void raise(const std::string& node, PumpInstant at);
  void clear(const std::string& node) { entries_.erase(node); }
  // True while the node must not be dialled at `now`.
  bool waiting(const std::string& node, PumpInstant now) const;
  // The node's current back-off, when it has one.
  std::optional<std::chrono::milliseconds> current(const std::string& node) const;

 private:
  struct Entry {
    PumpInstant next_dial;
    std::chrono::milliseconds backoff;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

struct PumpSetup {
  std::string own_node;  // this node's id: never a peer of itself
  PumpPaths paths;
  std::function<std::optional<json::Value>(std::string_view node)> fallback_addr;  // bare_peer_addr when empty
  std::function<void(std::string_view line)> emit;                                // standard error when empty
  PumpClock clock;
  // Connection `conn_id` to a peer ended; `stopped` when the peer is down:
  // it said it stops as it closed it, or its process is gone (its port
  // unreachable, or silent for the idle timeout) and no other connection to
  // it is left. None: nothing is done of it beyond the connection's end.
  std::function<void(const std::string& node, std::uint64_t conn_id, bool stopped)> peer_disconnected;
};

// One run of the loop: the state kept from turn to turn.
class PeerPump {
 public:
  // `tasks` in their fixed order: registry, notifications, sync, release.
  PeerPump(PumpLink& link, std::vector<std::unique_ptr<PumpTask>> tasks, PumpSetup setup);

  // One turn: heartbeat, due flags, and when a task is due a whole cycle
  // (stores, tick, peers, dials, presence wait); takes the presence events
  // waiting and sleeps 200 ms when none is due. An error (a time-out, a failed presence read) ends the run.
  PumpResult turn();

  const std::map<std::string, std::uint64_t, std::less<>>& connected() const { return connected_; }
  const DialBackoff& backoff() const { return backoff_; }

 private:
  PumpResult pump_peer(const std::string& node, const std::vector<std::string>& subnets, std::uint64_t conn_id,
                       const std::vector<bool>& due, const PumpView& view);
  void heartbeat(PumpInstant now);
  // What a presence event of no cycle's dials changes: a connection gone,
  // a dial failed; false for one the caller handles itself.
  bool on_ended(const proto::NetPresenceEvent& event);
  // Takes the presence events already waiting while no task is due: a
  // peer's stop is known at once, not only at the next cycle. A connection
  // that came meanwhile is noted for the next cycle's exchanges.
  PumpResult take_waiting_presence();
  void emit(std::string_view line) const;

  PumpLink& link_;
  std::vector<std::unique_ptr<PumpTask>> tasks_;
  PumpSetup setup_;
  store::EpochCounter ops_;
  std::map<std::string, std::uint64_t, std::less<>> connected_;
  DialBackoff backoff_;
  // Exchanges failed with each node since its last successful one.
  std::map<std::string, int, std::less<>> failed_in_a_row_;
  std::vector<std::optional<PumpInstant>> last_end_;
  std::optional<PumpInstant> last_heartbeat_;
  PumpInstant cycle_at_{};
  // The seeds and removals the connections in use were proved under.
  std::optional<std::string> trust_mark_;
};

// Connects to the broker for the pump: up to 300 attempts 10 ms apart, each
// a reader client whose replies are awaited at most 30 s.
daemon::BrokerResult<daemon::BrokerClient> connect_pump_client(std::string_view socket_name);

// Builds the four tasks of one run (the pump's request connection is given
// to each exchange, not to this).
using PumpTaskFactory = std::function<std::vector<std::unique_ptr<PumpTask>>()>;

// Opens both connections, subscribes to presence events from now on, and
// runs turns until `stop` is set (success) or a turn fails (its error).
PumpResult run_peer_pump(std::string_view socket_name, const PumpTaskFactory& tasks, const PumpSetup& setup,
                         const std::atomic<bool>& stop);

}  // namespace kyt::brain
