#pragma once
// The frames of the pairing ceremony: a 4-byte big-endian body length
// (1 to 65,536) and a body of one tag byte and the variant's fields, all on
// the one stream the joiner opens.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-pairing/byte_stream.h"
#include "kyt-pairing/crypto_kit.h"
#include "kyt-pairing/pair_error.h"
#include "kyt-pairing/secret_bytes.h"
#include "kyt-proto/node_key.h"

namespace kyt::pairing {

inline constexpr std::size_t kMaxPairBody = 65536;
inline constexpr std::size_t kMaxPairField = 65536;

using Tag32 = std::array<std::uint8_t, 32>;

struct PairIntro {
  std::string label;
  std::string machine_id;
  bool operator==(const PairIntro&) const = default;
};

struct PairAbort {
  std::uint8_t reason = 0;
  std::uint64_t value = 0;
  bool operator==(const PairAbort&) const = default;
};
struct PairHello {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<PairIntro> intro;
  bool operator==(const PairHello&) const = default;
};
struct PairAnnounce {
  std::uint64_t epoch = 0;
  bool operator==(const PairAnnounce&) const = default;
};
struct PairSpake1 {
  Bytes msg;
  bool operator==(const PairSpake1&) const = default;
};
struct PairSpake2 {
  Bytes msg;
  Tag32 confirm{};
  bool operator==(const PairSpake2&) const = default;
};
struct PairConfirm {
  Tag32 confirm{};
  bool operator==(const PairConfirm&) const = default;
};
struct PairDone {
  bool ok = false;
  bool operator==(const PairDone&) const = default;
};
// Rows travel without their subnet; decoded rows have an empty one.
struct PairSeed {
  SecretBytes<20> seed;
  std::uint64_t epoch = 0;
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  bool operator==(const PairSeed&) const = default;
};

// Wire tags 0 to 7, in this order.
using PairFrame =
    std::variant<PairAbort, PairHello, PairAnnounce, PairSpake1, PairSpake2, PairConfirm, PairDone, PairSeed>;

// "Abort", "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed".
std::string_view frame_name(const PairFrame& frame);

// The body (tag byte and fields); no length is checked here.
Bytes encode_pair_frame(const PairFrame& frame);

// The body's frame, or the Protocol error of the first fault met.
std::expected<PairFrame, PairError> decode_pair_frame(std::span<const std::uint8_t> body);

// Writes the length and the body. Refuses locally (Protocol "frame length
// {} out of range") a body the peer's reader would refuse.
std::expected<void, PairError> write_pair_frame(ByteSink& out, std::span<const std::uint8_t> body);

// Encodes and writes `frame`, refusing first (Protocol "field length out of
// range") a field the peer's reader would refuse.
std::expected<void, PairError> send_pair_frame(ByteSink& out, const PairFrame& frame);

// Writes Abort(reason, value) and, when that worked, finishes the stream.
std::expected<void, PairError> send_pair_abort(ByteSink& out, PairAbortReason reason, std::uint64_t value);

// Reads one frame: the length (checked before any allocation), the body,
// then decodes it.
std::expected<PairFrame, PairError> read_pair_frame(ByteSource& in);

// Protocol "expected {}, got {}" for a frame of the wrong variant.
PairError expect_frame(std::string_view expected, const PairFrame& got);

// The peer's node id as an Ed25519 public key; Protocol "invalid remote id:
// {}" when it is not one.
std::expected<proto::VerifyingKey, PairError> remote_verifying_key(std::span<const std::uint8_t, 32> node_id);

}  // namespace kyt::pairing
