#pragma once
// Reaching another node: the bare connect of an endpoint to a node's
// address record on one application protocol, and the whole dial on the
// subnet protocol (connect, membership proof, registration with the host).
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_value.h"
#include "kyt-net/net_error.h"
#include "kyt-net/quic_endpoint.h"
#include "kyt-proto/ipc_peer_addr.h"

namespace kyt::net {

// Candidate addresses of one dial start this far apart.
inline constexpr std::chrono::milliseconds DIAL_STAGGER{50};
// Addresses heard from local discovery join a dial this late, and a dial
// without any address waits this long for discovery to answer.
inline constexpr std::chrono::milliseconds DISCOVERY_WAIT{2000};

// Connects `ep` to the node of `peer` on `alpn`: the record's IP addresses
// of the bound families, one every 50 ms, joined after 2 s by addresses
// local discovery heard for the id; the first handshake confirmed with the
// node's own key wins and the others are cancelled. Fails with
// EndpointError::Connect; at the deadline every attempt is cancelled.
std::expected<std::shared_ptr<Connection>, EndpointError> connect_endpoint(
    Endpoint& ep, const proto::PeerAddr& peer, std::string_view alpn,
    Deadline deadline = Clock::now() + std::chrono::hours(24));

// One entry of the host's seed source: a subnet with its current seed and,
// during a rotation, its previous one.
struct SubnetSeed {
  std::string name;
  std::array<std::uint8_t, 20> seed{};
  std::uint64_t epoch = 0;
  std::optional<std::array<std::uint8_t, 20>> previous;
  std::uint64_t previous_epoch = 0;
  // A seed of `epoch` this node withdrew, proved where a peer holds it.
  std::optional<std::array<std::uint8_t, 20>> withdrawn;
};

// What dial_peer returns: the registered connection's id and the peer's id.
struct DialOutcome {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  bool operator==(const DialOutcome&) const = default;
};

// The membership proof in the dialer's role, provided by the network host.
class SeedProofDialer {
 public:
  virtual ~SeedProofDialer() = default;
  // The subnets proved on `conn` (possibly none), or nothing when the
  // exchange failed in any way.
  virtual std::optional<std::set<std::string>> seed_proof_dial(const proto::KeyBytes& node_public_key,
                                                               const std::vector<SubnetSeed>& snapshot,
                                                               const std::any& hooks, Connection& conn,
                                                               const json::Value& own_addr, Deadline deadline) = 0;
};

// The host's connection table.
class ConnRegistry {
 public:
  virtual ~ConnRegistry() = default;
  // This node's seeds and removals as a proof starting now is made under.
  // Taken before each proof and handed back to register_conn: an exchange
  // that changed them itself (a seed withdrawn or settled, a removal
  // learnt) leaves a connection the peer has not seen the change on, which
  // a later dial must not reuse.
  virtual std::string proof_mark() { return {}; }
  // Enters the connection with its proved subnets and the proof_mark taken
  // before its proof; cannot fail.
  virtual DialOutcome register_conn(std::shared_ptr<Connection> conn, std::set<std::string> subnets,
                                    std::string proved_under) = 0;
};

// Everything one dial needs from the host, taken when the dial starts.
struct ConnContext {
  json::Value own_addr;  // this node's address record, null when not encodable
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<ConnRegistry> shared;
  proto::KeyBytes node_public_key{};
  std::function<std::vector<SubnetSeed>()> seed_source;  // empty: none
  std::any hooks;                                         // the host's membership hooks, when installed
  std::shared_ptr<SeedProofDialer> proof;
};

inline constexpr std::string_view SEED_PROOF_FAILED = "seed-proof failed: peer is not a subnet member";

// Connect on the subnet protocol, prove membership, register. The error is
// the whole message: "connect failed: …", the seed-proof text, or "timed
// out" when the deadline passed before registration (the connection is then
// closed and nothing is registered).
std::expected<DialOutcome, NetError> dial_peer(ConnContext ctx, const proto::PeerAddr& peer,
                                                  Deadline deadline = Clock::now() + std::chrono::hours(24));

}  // namespace kyt::net
