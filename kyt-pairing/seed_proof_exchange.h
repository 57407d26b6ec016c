#pragma once
// The membership gate of every subnet-protocol connection: on the
// connection's first bidirectional stream both nodes agree on the subnets
// they share, prove each shared subnet's seed (and, during a rotation, the
// previous one) without sending it, swap the roster rows of what was proved
// and hand a rotated seed to a member still on the old one. The outcome is
// the set of subnets the peer proved on the current seed (possibly empty
// when it proved only previous seeds), or nothing: the caller then drops the
// connection.
//
// Frames are a 4-byte big-endian length of 1 to 65,536, then the body.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_value.h"
#include "kyt-net/dial.h"
#include "kyt-net/quic_endpoint.h"
#include "kyt-pairing/byte_stream.h"
#include "kyt-pairing/crypto_kit.h"
#include "kyt-pairing/membership_hooks.h"
#include "kyt-pairing/mesh_keys.h"
#include "kyt-proto/node_key.h"

namespace kyt::pairing {

inline constexpr std::size_t PROOF_FRAME_LIMIT = 65536;

// One frame's body; nothing when the stream fails or ends first, or the
// length is 0 or above `limit` (the body is then never read or allocated).
std::optional<Bytes> read_proof_frame(ByteSource& in, std::size_t limit = PROOF_FRAME_LIMIT);
// Writes the length and the body; false when either write fails.
bool write_proof_frame(ByteSink& out, std::span<const std::uint8_t> body);

// The two directions of the exchange's stream.
struct ProofStream {
  std::shared_ptr<ByteSink> send;
  std::shared_ptr<ByteSource> recv;
};

// Opens (dialer) or accepts (acceptor) the exchange's stream; nothing when
// that fails.
using ProofStreamOpener = std::function<std::optional<ProofStream>()>;

struct SeedProofParams {
  SeedProofRole role = SeedProofRole::Dialer;
  proto::KeyBytes own_key{};
  proto::KeyBytes peer_id{};  // as the transport authenticated it
  const std::vector<SubnetSeed>* seeds = nullptr;
  // The node's roster and seed hooks; null: no roster or hand-over step and
  // every peer counts as a member.
  const MembershipHooks* hooks = nullptr;
  json::Value own_addr;  // this node's address record, null when none
  // Acceptor: called once the peer's proofs check out, before this node
  // sends its own, so the peer never holds a finished proof on a
  // connection this side has not taken in yet.
  std::function<void()> on_peer_proved;
};

// The whole exchange; the stream is opened only once the peer's id is a
// valid key.
std::optional<std::set<std::string>> seed_proof_exchange(const SeedProofParams& params,
                                                         const ProofStreamOpener& open);

// A QUIC stream as the exchange's stream; every read and write ends at
// `deadline`.
ProofStream quic_proof_stream(std::shared_ptr<net::Stream> stream, net::Deadline deadline);

// The exchange on a QUIC connection: the dialer opens the first stream, the
// acceptor takes the first stream the peer opens. Nothing is waited for past
// `deadline`.
std::optional<std::set<std::string>> seed_proof_exchange(SeedProofRole role, const proto::KeyBytes& own_key,
                                                         net::Connection& conn, const std::vector<SubnetSeed>& seeds,
                                                         const MembershipHooks* hooks, const json::Value& own_addr,
                                                         net::Deadline deadline);

// The host's seed list in the exchange's form.
std::vector<SubnetSeed> subnet_seeds_of(const std::vector<net::SubnetSeed>& snapshot);

// The dialing side of the exchange as the network host calls it; the hooks
// arrive as the host keeps them (a MembershipHooks, or empty).
class SeedProofExchanger final : public net::SeedProofDialer {
 public:
  std::optional<std::set<std::string>> seed_proof_dial(const proto::KeyBytes& node_public_key,
                                                       const std::vector<net::SubnetSeed>& snapshot,
                                                       const std::any& hooks, net::Connection& conn,
                                                       const json::Value& own_addr, net::Deadline deadline) override;
};

// True when this node holds the subnet (subnet.json) and is not detached
// from it (attachment.json).
bool serves_subnet(std::string_view name);
bool serves_subnet_at(std::string_view name, const std::filesystem::path& subnet_json,
                      const std::filesystem::path& attachment_json);

}  // namespace kyt::pairing
