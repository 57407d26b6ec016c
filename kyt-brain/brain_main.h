#pragma once
// The brain: the daemon's second process, a child of the broker started as
// `kyt daemon brain --generation <n> --start-reason cold|crash|update`. It
// holds no hosted session; it is a client of the broker's socket that runs
// the node-to-node work (stream dispatcher, peer pump) and tells the broker
// it is alive through `brain.ready`. It never reconnects: when the broker
// goes away it returns, the process exits 1, and the broker's supervisor
// starts the next brain.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kyt-brain/broker_connect.h"
#include "kyt-ipc/brain_start_reason.h"
#include "kyt-ipc/broker_client.h"

namespace kyt::brain {

using daemon::BrainStartReason;
using daemon::BrokerError;

// What the consumers are started with once the network is enabled.
struct ConsumerStart {
  std::string node_id_hex;  // empty when the broker reported none
  std::string broker_socket_name;
  bool start_pump = true;  // the settings' peer_pump switch
};

// The work the brain starts that lives elsewhere. Every member may be empty
// (then that step does nothing); tests fill in recorders.
struct BrainServices {
  // Sends standard error to the daemon log ("brain", generation).
  std::function<void(std::uint64_t generation)> persist_stderr;
  // The settings' peer_pump switch (true when unset or unreadable).
  std::function<bool()> peer_pump_enabled;
  // Keeps `brain.ready` written for the generation: called after
  // connecting and on every pass of the loop; writes only when the file is
  // not the one this brain last wrote.
  std::function<void(std::uint64_t generation)> write_ready;
  // Starts the shell waker and the live-host reconcile threads, once.
  std::function<void(BrainStartReason reason)> start_side_threads;
  // Starts the stream dispatcher and, when asked, the peer pump, once.
  std::function<void(const ConsumerStart& start)> start_consumers;
  // Writes one line on standard error (one write per line).
  std::function<void(std::string_view line)> emit;
};

struct BrainTiming {
  int connect_attempts = kBrokerConnectAttempts;
  std::chrono::milliseconds connect_retry = kBrokerConnectPause;
  // A pass of the loop: a sleep while the network is not enabled, then a
  // wait for the broker's connection to end.
  std::chrono::milliseconds loop_period{500};
  // Sleeps between connect attempts and the loop passes before the network
  // is enabled.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Runs the brain against the broker socket `socket_name` in `runtime_dir`
// (empty: this user's runtime folder). Each pass of its loop asks for the
// network status until the network is enabled (then starts the consumers,
// once), from then on waits for the main connection to end, and asks for
// the sessions and refreshes `brain.ready`. Returns only with the failure
// that ended it: the last connect failure after `connect_attempts` tries,
// the failed "net-status" round trip, or the end of the main connection,
// that showed the broker gone.
BrokerError run_brain_on(std::uint64_t generation, BrainStartReason reason, const std::string& socket_name,
                         const std::filesystem::path& runtime_dir, const BrainServices& services,
                         const BrainTiming& timing);

}  // namespace kyt::brain
