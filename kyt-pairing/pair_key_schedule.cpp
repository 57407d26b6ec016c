/*
 * Turns a typed code and the facts of one ceremony into a shared key, and proves to each side that
 * the other reached the same key. The initiator starts and sends its message, the responder
 * answers with its own message and tag, the initiator checks that tag and makes its own, and the
 * responder checks it last. Subnet, epoch, step and both node keys enter the exchange and the
 * tags, so a difference in any of them fails like a wrong code. Separately, it derives meeting
 * secrets and an endpoint key from subnet name and step.
 */
#include "kyt-pairing/pair_key_schedule.h"

#include <sodium.h>

#include "kyt-pairing/derivation_labels.h"

namespace kyt::pairing {
namespace {

std::string_view role_name(PairRole role) {
  return role == PairRole::Initiator ? labels::kInitiatorRole : labels::kResponderRole;
}

// The length in front keeps neighbouring fields apart: without it "ab" then "c" would give the
// same bytes as "a" then "bc".
void put_prefixed(Bytes& out, std::span<const std::uint8_t> b) {
  put_u32(out, static_cast<std::uint32_t>(b.size()));
  put_bytes(out, b);
}

// Both sides pass the initiator's transcript first and the responder's second, whichever they are.
// Swapping them on one side would give the two ends different keys.
Spake2 start_side(SpakeSide side, const PairContext& context, std::string_view code) {
  const Bytes id_a = pair_transcript(context, PairRole::Initiator);
  const Bytes id_b = pair_transcript(context, PairRole::Responder);
  return Spake2::start(side, as_bytes(code), id_a, id_b);
}

}  // namespace

// Field order and widths must be the same on both machines, so any change here stops it pairing
// with nodes that lack the change. The reserve is only a size hint.
Bytes pair_transcript(const PairContext& c, PairRole role) {
  Bytes out;
  out.reserve(135 + c.subnet.size());
  put_text(out, labels::kPairTranscript);
  put_prefixed(out, as_bytes(role_name(role)));
  put_prefixed(out, as_bytes(c.subnet));
  Bytes num;
  put_u64(num, c.epoch);
  put_prefixed(out, num);
  // The buffer is reused; without clearing it the step's field would hold the epoch as well.
  num.clear();
  put_u64(num, c.step);
  put_prefixed(out, num);
  put_prefixed(out, c.initiator_key);
  put_prefixed(out, c.responder_key);
  return out;
}

// The role is part of the input, so the two sides' tags differ and one cannot be returned as the
// other. The messages and the subnet carry a length; epoch and step have a fixed width and need
// none.
Tag32 confirm_tag(const SharedKey& key, const PairContext& c, PairRole role,
                  std::span<const std::uint8_t> initiator_message, std::span<const std::uint8_t> responder_message) {
  Bytes msg;
  put_text(msg, labels::kPairConfirm);
  put_text(msg, role_name(role));
  put_prefixed(msg, initiator_message);
  put_prefixed(msg, responder_message);
  put_prefixed(msg, as_bytes(c.subnet));
  put_u64(msg, c.epoch);
  put_u64(msg, c.step);
  put_bytes(msg, c.initiator_key);
  put_bytes(msg, c.responder_key);
  return hmac_sha256(key.span(), msg);
}

bool verify_confirm_tag(const SharedKey& key, const PairContext& context, PairRole role,
                        std::span<const std::uint8_t> initiator_message,
                        std::span<const std::uint8_t> responder_message, std::span<const std::uint8_t> received) {
  // The tag comes from the peer and may have any length, so this is settled before the comparison.
  if (received.size() != 32) return false;
  const Tag32 expected = confirm_tag(key, context, role, initiator_message, responder_message);
  return constant_time_equal(expected, received);
}

InitiatorPake spake_start_initiator(const PairContext& context, std::string_view code) {
  Spake2 spake = start_side(SpakeSide::A, context, code);
  // Taken before the exchange state is moved into the result, as it could not be relied on
  // afterwards.
  const SpakeMessage message = spake.message();
  return InitiatorPake{std::move(spake), context, message};
}

// A key in the result does not yet mean the codes matched. That is known only once
// verify_initiator_confirm has accepted the initiator's tag.
std::expected<ResponderPake, PairError> spake_respond(const PairContext& context, std::string_view code,
                                                      std::span<const std::uint8_t> initiator_message) {
  const Spake2 spake = start_side(SpakeSide::B, context, code);
  auto key = spake.finish(initiator_message);
  if (!key) return std::unexpected(PairError::key_exchange(key.error()));
  ResponderPake out{context, std::move(*key), {}, spake.message(), {}};
  std::copy(initiator_message.begin(), initiator_message.end(), out.initiator_message.begin());
  out.tag = confirm_tag(out.key, context, PairRole::Responder, out.initiator_message, out.message);
  return out;
}

// The holder's tag is checked before this side's is made, so with a wrong code no tag leaves the
// initiator. An error without a detail means a failed confirmation; one with a detail comes from
// the exchange itself.
std::expected<InitiatorDone, PairError> spake_finish_initiator(InitiatorPake state,
                                                               std::span<const std::uint8_t> responder_message,
                                                               std::span<const std::uint8_t> responder_tag) {
  auto key = state.spake.finish(responder_message);
  if (!key) return std::unexpected(PairError::key_exchange(key.error()));
  if (!verify_confirm_tag(*key, state.context, PairRole::Responder, state.message, responder_message,
                          responder_tag))
    return std::unexpected(PairError::key_exchange(std::nullopt));  // the key wipes itself here
  InitiatorDone done{std::move(*key), state.context.responder_key, {}};
  // Computed from done.key because the key has just been moved there.
  done.tag = confirm_tag(done.key, state.context, PairRole::Initiator, state.message, responder_message);
  return done;
}

std::expected<ResponderDone, PairError> verify_initiator_confirm(ResponderPake state,
                                                                 std::span<const std::uint8_t> initiator_tag) {
  if (!verify_confirm_tag(state.key, state.context, PairRole::Initiator, state.initiator_message, state.message,
                          initiator_tag))
    return std::unexpected(PairError::key_exchange(std::nullopt));
  return ResponderDone{std::move(state.key), state.context.initiator_key};
}

RendezvousSecret rendezvous_secret(std::string_view subnet, std::uint64_t step) {
  Bytes msg;
  put_text(msg, labels::kRendezvous);
  put_u32(msg, static_cast<std::uint32_t>(subnet.size()));
  put_text(msg, subnet);
  put_u64(msg, step);
  return sha256(msg);
}

// Covers one step either way: step 100 gives 99, 100 and 101. At step 0 the lower one is held at 0
// instead of wrapping round, so the first two entries are equal.
std::array<RendezvousSecret, 3> rendezvous_window(std::string_view subnet, std::uint64_t step) {
  return {rendezvous_secret(subnet, step == 0 ? 0 : step - 1), rendezvous_secret(subnet, step),
          rendezvous_secret(subnet, step + 1)};
}

// The same secret gives the same key pair, so machines that agree on subnet and step arrive at the
// same endpoint identity.
proto::SigningKey meet_endpoint_key(const RendezvousSecret& secret) {
  Bytes msg;
  put_text(msg, labels::kRendezvousId);
  put_bytes(msg, secret);
  Digest32 seed = sha256(msg);
  proto::SigningKey key = proto::signing_key_from_secret(seed);
  // sodium_memzero is used since an ordinary clearing of a local just before return may be
  // optimised away.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

}  // namespace kyt::pairing
