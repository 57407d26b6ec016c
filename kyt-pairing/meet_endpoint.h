#pragma once
// The member's side of the rendezvous: for every served subnet a meet
// endpoint per 30-second step, bound with the step's derived key and
// answering each probe with this node's address record; and the meet host
// that keeps the endpoints of the current and the previous step running.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kyt-net/endpoint_bind.h"
#include "kyt-proto/ipc_peer_addr.h"

namespace kyt::pairing {

// How a meet endpoint binds: like the node endpoint (a fixed port is bound
// as the default mode).
struct MeetBindSettings {
  net::RelaySetting relay;
  net::BindMode bind_mode;
  bool no_local_discovery = false;
  net::BindEnv env;
  std::function<void(std::string_view line)> log_line;  // standard error
  // How long a served prober may take to send its probe, and to close.
  std::chrono::milliseconds serve_bound{60'000};
  std::chrono::milliseconds close_wait{5'000};
  std::chrono::milliseconds error_pause{200};
};

// One meet endpoint on its own thread, from bind to abort.
class MeetEndpointTask {
 public:
  // Binds the endpoint of (subnet, step) and serves probes with `snapshot`.
  // When `still_served` is given it is asked before each probe is answered:
  // once it says no (the node left the subnet or detached from it), the
  // probe goes unanswered and the endpoint closes. Null when the system
  // refused the thread.
  static std::shared_ptr<MeetEndpointTask> start(const MeetBindSettings& settings, std::string subnet,
                                                 std::uint64_t step, proto::PeerAddr snapshot,
                                                 std::function<bool()> still_served = {});
  ~MeetEndpointTask();
  // Stops serving and closes the endpoint; returns once the thread ended.
  void abort();

 private:
  MeetEndpointTask() = default;
  void run(MeetBindSettings settings, std::string subnet, std::uint64_t step, proto::PeerAddr snapshot,
           const std::function<bool()>& still_served);

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::shared_ptr<net::Endpoint> endpoint_;
  std::thread thread_;
};

// What the meet host reads at every step.
struct MeetHostSources {
  std::function<std::uint64_t()> clock;                  // ceremony-clock Unix seconds
  std::function<std::vector<std::string>()> served;      // subnets, detached left out
  std::function<proto::PeerAddr()> own_address;          // the node endpoint's record now
  std::function<bool()> node_gone;                       // the node endpoint closed: stop
};

// The names of `subnet_json` less those detached in `attachment_json` and,
// with a roster, those whose members removed this node (`own_hex`): a
// removed node finds nobody a member for them.
std::vector<std::string> served_subnet_names(const std::filesystem::path& subnet_json,
                                             const std::filesystem::path& attachment_json,
                                             const std::filesystem::path& roster_json = {},
                                             std::string_view own_hex = {});

// Runs the meet host on a thread of its own until `sources.node_gone` or
// stop; dropping the handle does not stop it.
// Each cycle binds the step's endpoints, waits for the next step boundary
// and then aborts the cycle before last, so two steps are served at once.
// A subnet no longer served (left or detached) has its endpoints of both
// steps aborted within a second, and none of them answers a probe after it
// went: a node that left answers no join search for that subnet.
// `start` gives null when the system refused the host's thread; a step
// whose endpoint finds no thread goes unserved, and the next one tries
// again.
class MeetHost {
 public:
  static std::shared_ptr<MeetHost> start(MeetBindSettings settings, MeetHostSources sources);
  ~MeetHost();
  // Ends the host and its endpoints; returns once its thread ended.
  void stop();

 private:
  MeetHost() = default;
  void run(MeetBindSettings settings, MeetHostSources sources);

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kyt::pairing
