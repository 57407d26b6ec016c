#pragma once
// The fixed texts mixed into pairing and membership derivations. Every node
// must use exactly these bytes: a node with other values can neither pair
// with nor prove membership to the rest. Their lengths are part of the
// layouts and are checked by the tests; the golden vectors pin the values.
#include <string_view>

namespace kyt::pairing::labels {

// Pairing key schedule: transcript (22 bytes), confirmation tag (27),
// rendezvous secret (30), meet-endpoint key (33).
inline constexpr std::string_view kPairTranscript = "kyt/pair/v1/transcript";
inline constexpr std::string_view kPairConfirm = "kyt/pair/v1/key-confirm-tag";
inline constexpr std::string_view kRendezvous = "kyt/pair/v1/rendezvous-secrets";
inline constexpr std::string_view kRendezvousId = "kyt/pair/v1/meet-endpoint-seeding";

// Role names of the two ceremony sides (9 bytes each).
inline constexpr std::string_view kInitiatorRole = "initiator";
inline constexpr std::string_view kResponderRole = "responder";

// Membership proofs: mesh key (19), proof (26), roles (6 and 8).
inline constexpr std::string_view kMeshKey = "kyt/mesh/v1/meshkey";
inline constexpr std::string_view kSeedProof = "kyt/mesh/v1/seed-proof-mac";
inline constexpr std::string_view kDialerRole = "dialer";
inline constexpr std::string_view kAcceptorRole = "acceptor";

}  // namespace kyt::pairing::labels
