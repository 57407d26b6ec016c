/*
 * Turns pairing failures into the text shown to people and the keywords reported to clients. On
 * the joiner's side a received abort byte first becomes a `PairError` through `from_abort`;
 * `PairError::message` then words it, handing refusals on to `PairRefusal::message`.
 * `PairJoinClass` separately words a failed join as a whole.
 */
#include "kyt-pairing/pair_error.h"

#include <fmt/format.h>

namespace kyt::pairing {

// What is neither Busy nor Removed is worded as a rate limit. `{0}` puts the node id in twice, in
// the sentence and in the command, with "?" when no id was recorded, as after `from_abort`.
std::string PairRefusal::message() const {
  if (kind == Kind::Busy) return "a pairing ceremony is already active for this subnet";
  if (kind == Kind::Removed)
    return fmt::format(
        "node {0} was removed from the subnet and its seed has not rotated since (the removed node may still hold "
        "it) — to admit it now, rotate the seed (sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet revoke {0} "
        "--force-rotate-seed) and give it the new code",
        joiner.empty() ? std::string("?") : joiner);
  return fmt::format("pairing rate-limited — retry in {}s", retry_secs);
}

// `value` matters for reason 2 alone, as the seconds to wait: 2 with 30 ends up as "pairing
// refused: pairing rate-limited — retry in 30s". Bytes outside 1 to 7 become a protocol error that
// quotes the number.
PairError PairError::from_abort(std::uint8_t reason, std::uint64_t value, std::string_view subnet) {
  switch (reason) {
    case 1: return refused({PairRefusal::Kind::Busy, 0});
    case 2: return refused({PairRefusal::Kind::RateLimited, value});
    case 3: return step_outside_window();
    case 4: return unknown_subnet(std::string(subnet));
    case 5:
    // Both key failures carry no text, which makes `message` report a failed confirmation and not
    // a SPAKE2 error.
    case 6: return key_exchange(std::nullopt);
    case 7: return refused({PairRefusal::Kind::Removed, 0, {}});
    default: return protocol(fmt::format("unknown abort reason {}", reason));
  }
}

std::string PairError::message() const {
  const std::string t = text.value_or("");
  switch (kind) {
    case Kind::Io: return fmt::format("pairing wire io: {}", t);
    case Kind::Protocol: return fmt::format("pairing wire protocol error: {}", t);
    case Kind::Refused: return fmt::format("pairing refused: {}", refusal.message());
    case Kind::StepOutsideWindow: return "pairing rejected: TOTP step outside the ±1 window";
    case Kind::UnknownSubnet: return fmt::format("pairing rejected: unknown subnet {}", t);
    case Kind::KeyExchange:
      if (text) return fmt::format("SPAKE2 handshake failed: {}", *text);
      return "key confirmation failed — pairing aborted";
  }
  // Reached only if `kind` holds none of its named values.
  return t;
}

std::string_view PairJoinClass::keyword() const {
  switch (kind) {
    case Kind::NoSeedHolder: return "no-seed-holder";
    case Kind::WrongCode: return "wrong-code";
    case Kind::RateLimited: return "rate-limited";
    case Kind::UnknownSubnet: return "unknown-subnet";
    case Kind::ClockSkew: return "clock-skew";
    case Kind::Removed: return "removed";
    case Kind::Other: return "other";
  }
  return "other";
}

namespace {

std::string describe_one(const PairJoinClass& c) {
  using Kind = PairJoinClass::Kind;
  switch (c.kind) {
    case Kind::NoSeedHolder: return fmt::format("no seed-holder found: {}", c.text);
    case Kind::WrongCode: return "pairing confirmation failed (wrong code?)";
    case Kind::RateLimited:
      // A rate limit without a delay is described as a busy responder.
      if (c.retry_after_secs) return fmt::format("rate-limited — retry in {}s", *c.retry_after_secs);
      return "responder busy with another ceremony";
    case Kind::UnknownSubnet: return fmt::format("responder holds no subnet '{}'", c.text);
    case Kind::ClockSkew: return "TOTP step rejected — check this machine's clock";
    case Kind::Removed: return "the members removed this node and the subnet's seed has not rotated since";
    case Kind::Other: return c.text;
  }
  return c.text;
}

}  // namespace

// With `answered` at 3, a wrong code reads "pairing confirmation failed (wrong code?); 3 machines
// answered and none took the code" and so on; with 1 nothing is appended.
std::string PairJoinClass::describe() const {
  std::string out = describe_one(*this);
  // Only a code that every answering machine turned down says so: a busy or
  // backed-off machine never tried the code.
  if (answered > 1 && kind == Kind::WrongCode) out += fmt::format("; {} {}", answered, kSeveralAnsweredText);
  return out;
}

}  // namespace kyt::pairing
