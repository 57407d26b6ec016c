#pragma once
// The bodies of the membership exchange: the seed-proof message (hello with
// a nonce and subnet names, or the proofs), the roster list and the seed
// hand-over list. Decoders answer nothing for any malformed body and never
// reserve room from a count beyond a small bound.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-pairing/crypto_kit.h"
#include "kyt-pairing/mesh_keys.h"
#include "kyt-pairing/roster_rows.h"
#include "kyt-pairing/secret_bytes.h"

namespace kyt::pairing {

struct SeedProofRaw0 {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const SeedProofRaw0&) const = default;
};
struct SeedProofRaw1 {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const SeedProofRaw1&) const = default;
};
struct SeedProofHello {
  Nonce nonce{};
  std::vector<std::string> names;
  bool operator==(const SeedProofHello&) const = default;
};
struct SeedProofProofs {
  std::vector<ProofEntry> entries;  // at most 2
  bool operator==(const SeedProofProofs&) const = default;
};

// Tags 0 to 3, in this order.
using SeedProofMsg = std::variant<SeedProofRaw0, SeedProofRaw1, SeedProofHello, SeedProofProofs>;

struct SeedHandover {
  std::string name;
  SecretBuffer seed;
  std::uint64_t epoch = 0;
};

Bytes encode_seed_proof_msg(const SeedProofMsg& msg);
std::optional<SeedProofMsg> decode_seed_proof_msg(std::span<const std::uint8_t> body);

// A name no subnet can have ('/' is refused in subnet names): a hello
// that lists it says its sender reads and writes the roster list with
// admission stamps; an answering hello lists it back when it does too.
// Peers that do not know it skip it as a subnet they do not hold.
inline constexpr std::string_view kAdmittedRowsMark = "/admitted";

// The roster list; `admitted`: each member row carries its admission stamp.
Bytes encode_roster_entries(const std::vector<store::RosterEntry>& members,
                            const std::vector<store::Tombstone>& tombstones, bool admitted = false);
std::optional<RosterRows> decode_roster_entries(std::span<const std::uint8_t> body, bool admitted = false);

Bytes encode_seed_handovers(const std::vector<SeedHandover>& handovers);
std::optional<std::vector<SeedHandover>> decode_seed_handovers(std::span<const std::uint8_t> body);

}  // namespace kyt::pairing
