#pragma once
// The services that the daemon's broker process starts at start-up, each on
// its own detached thread, before its main thread serves the seed socket.
// They start in a fixed order; a service whose body has not been handed in
// is simply not started, so the daemon runs with whatever services exist
// (without a network host, hubs or brain the broker still serves its own
// socket and the seed socket).
//
// Each body owns what it needs (shared state handed over as shared_ptr
// copies) and ends by itself: its accept loop returns, its stop flag is set,
// or the process exits. Nobody joins these threads.
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace kyt::daemon {

// The broker process's services, in start order.
enum class DaemonService : std::uint8_t {
  BrokerAcceptLoop,  // the broker socket's accept loop
  NetBindRetry,      // retries the network bind; only after it failed at start
  DigestHub,         // the digest socket's server
  DriveHub,          // the drive socket's server
  TunnelHub,         // the tunnel socket's server; only when the broker socket is up
  BrainSupervisor,   // spawns, watches and respawns the brain
};

inline constexpr DaemonService kDaemonServices[] = {
    DaemonService::BrokerAcceptLoop, DaemonService::NetBindRetry, DaemonService::DigestHub,
    DaemonService::DriveHub,         DaemonService::TunnelHub,    DaemonService::BrainSupervisor,
};

// A short lower-case name of `service` ("broker accept loop", "net bind
// retry", "digest hub", "drive hub", "tunnel hub", "brain supervisor").
std::string_view daemon_service_name(DaemonService service);

// What the daemon's start-up knows by the time it starts its services.
struct DaemonStartFacts {
  bool broker_socket_up = false;  // the broker's own socket is listening
  bool net_bind_failed = false;   // a node key was found but the network bind failed
};

// Whether `service` runs in a start with `facts`: the network bind retry only
// after a failed bind (a broker without a node key runs net-less and does
// not retry), the tunnel hub only when the broker socket is up, every other
// service always.
bool service_wanted(DaemonService service, const DaemonStartFacts& facts);

using ThreadBody = std::function<void()>;

// What happened to one service at start.
struct ServiceStart {
  DaemonService service;
  bool started = false;  // false: the system refused the thread
  bool operator==(const ServiceStart&) const = default;
};

class DaemonRoster {
 public:
  // Hands in the body of `service`, replacing any earlier one.
  void add(DaemonService service, ThreadBody body);
  // Whether a body of `service` has been handed in.
  bool has(DaemonService service) const;

  // Starts, in the order of DaemonService, each service that has a body and
  // is wanted for `facts`, each on its own detached thread. Returns one entry
  // per service it tried, in that order. The bodies are handed over: a
  // second call starts nothing.
  std::vector<ServiceStart> start(const DaemonStartFacts& facts);

 private:
  std::optional<ThreadBody> bodies_[std::size(kDaemonServices)];
};

}  // namespace kyt::daemon
