#pragma once
// The pairing service over the node's QUIC endpoint: "pair-meet" and both
// joins run their rendezvous and ceremony on the calling broker connection
// thread; the meet host keeps this node findable for the subnets it serves.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "kyt-broker/pairing_service.h"
#include "kyt-net/endpoint_bind.h"
#include "kyt-pairing/meet_endpoint.h"
#include "kyt-pairing/meet_rendezvous.h"

namespace kyt::daemon {

class QuicNetHost;

// The files a pairing host reads and writes.
struct PairingPaths {
  std::filesystem::path subnet_json;
  std::filesystem::path roster_json;
  std::filesystem::path peer_addrs;
  std::filesystem::path epoch;
  std::filesystem::path attachment;
  static PairingPaths data_home();
};

struct PairingSettings {
  PairingPaths paths = PairingPaths::data_home();
  std::function<std::uint64_t()> clock;  // the ceremony clock when empty
  std::function<void(std::string_view)> log_line;  // standard error when empty
  std::chrono::milliseconds attempt_bound{60'000};
  std::chrono::milliseconds retry_pause{1'200};
  std::chrono::milliseconds probe_timeout = pairing::kMeetProbeTimeout;
  std::chrono::milliseconds meet_window = pairing::kMeetWindow;
  std::chrono::milliseconds meet_pause = pairing::kMeetPause;
};

class QuicPairingService final : public PairingService {
 public:
  explicit QuicPairingService(PairingSettings settings = {});
  std::expected<std::vector<proto::PeerAddr>, PairJoinClass> join_pair_meet(NetHost& host, std::string_view subnet,
                                                                            bool verbose) override;
  std::expected<std::string, PairJoinClass> join_pair_ceremony(
      NetHost& host, std::string_view subnet, std::string_view code,
      const std::vector<proto::PeerAddr>& responders) override;

 private:
  PairingSettings settings_;
};

// Starts the meet host of `host` (its endpoint's relay, bind mode and
// discovery settings; a fixed port binds as the default mode). It ends once
// the host's endpoint closes.
std::shared_ptr<pairing::MeetHost> start_meet_host(QuicNetHost& host, pairing::MeetBindSettings bind,
                                                   PairingSettings settings = {});

}  // namespace kyt::daemon
