#pragma once
// The cryptographic steps of the pairing ceremony: the context and
// transcripts that bind it to the subnet, epoch, claimed step and both node
// keys; SPAKE2 with the 6-digit code as password; key confirmation tags;
// and the rendezvous secrets and meet-endpoint keys.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kyt-pairing/crypto_kit.h"
#include "kyt-pairing/pair_error.h"
#include "kyt-pairing/pair_frame.h"
#include "kyt-pairing/spake2.h"
#include "kyt-proto/node_key.h"

namespace kyt::pairing {

// Initiator is the joiner, Responder the seed holder.
enum class PairRole : std::uint8_t { Initiator = 0, Responder = 1 };

struct PairContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  std::uint64_t step = 0;
  proto::KeyBytes initiator_key{};
  proto::KeyBytes responder_key{};
  bool operator==(const PairContext&) const = default;
};

// 135 + N bytes: label, then length-prefixed role, subnet, epoch, step and
// both keys.
Bytes pair_transcript(const PairContext& context, PairRole role);

// The joiner's state between Spake1 and Spake2.
struct InitiatorPake {
  Spake2 spake;
  PairContext context;
  SpakeMessage message{};  // sent as Spake1
};

// The seed holder's state between Spake2 and Confirm.
struct ResponderPake {
  PairContext context;
  SharedKey key;
  SpakeMessage initiator_message{};
  SpakeMessage message{};  // sent in Spake2
  Tag32 tag{};             // sent in Spake2
};

struct InitiatorDone {
  SharedKey key;
  proto::KeyBytes responder_key{};
  Tag32 tag{};  // sent as Confirm
};

struct ResponderDone {
  SharedKey key;
  proto::KeyBytes initiator_key{};
};

InitiatorPake spake_start_initiator(const PairContext& context, std::string_view code);

// KeyExchange with "invalid length", "bad side" or "corrupt message".
std::expected<ResponderPake, PairError> spake_respond(const PairContext& context, std::string_view code,
                                                      std::span<const std::uint8_t> initiator_message);

// KeyExchange with the PAKE failure text, or without text when the
// responder's tag does not verify (the key is wiped).
std::expected<InitiatorDone, PairError> spake_finish_initiator(InitiatorPake state,
                                                               std::span<const std::uint8_t> responder_message,
                                                               std::span<const std::uint8_t> responder_tag);

// KeyExchange without text when the joiner's tag does not verify.
std::expected<ResponderDone, PairError> verify_initiator_confirm(ResponderPake state,
                                                                 std::span<const std::uint8_t> initiator_tag);

// HMAC-SHA256 under the shared key over label, the producer's role name,
// both PAKE messages (initiator's first), the subnet, epoch, step and keys.
Tag32 confirm_tag(const SharedKey& key, const PairContext& context, PairRole role,
                  std::span<const std::uint8_t> initiator_message, std::span<const std::uint8_t> responder_message);

// False for a tag of any length but 32; else a constant-time comparison.
bool verify_confirm_tag(const SharedKey& key, const PairContext& context, PairRole role,
                        std::span<const std::uint8_t> initiator_message,
                        std::span<const std::uint8_t> responder_message, std::span<const std::uint8_t> received);

using RendezvousSecret = std::array<std::uint8_t, 32>;

RendezvousSecret rendezvous_secret(std::string_view subnet, std::uint64_t step);
// The secrets of steps t-1 (floored at 0), t and t+1.
std::array<RendezvousSecret, 3> rendezvous_window(std::string_view subnet, std::uint64_t step);
proto::SigningKey meet_endpoint_key(const RendezvousSecret& secret);

}  // namespace kyt::pairing
