/*
 * Turns a pairing failure into a fixed keyword for the reply and a sentence for the person, each
 * chosen by a switch over the kind.
 */
#include "kyt-daemon/pairing_service.h"

#include <fmt/format.h>

namespace kyt::daemon {

std::string_view PairJoinClass::keyword() const {
  switch (kind) {
    case Kind::NoSeedHolder: return "no-seed-holder";
    case Kind::WrongCode: return "wrong-code";
    case Kind::RateLimited: return "rate-limited";
    case Kind::UnknownSubnet: return "unknown-subnet";
    case Kind::ClockSkew: return "clock-skew";
    case Kind::Other: return "other";
  }
  // Reached only if `kind` holds a value with no case above.
  return "other";
}

std::string PairJoinClass::describe() const {
  switch (kind) {
    case Kind::NoSeedHolder: return fmt::format("no seed-holder found: {}", text);
    case Kind::WrongCode: return "pairing confirmation failed (wrong code?)";
    case Kind::RateLimited:
      // Tests whether a delay is present, not its size: 30 gives "retry in 30s", 0 still gives
      // "retry in 0s", and no value gives the busy text.
      if (retry_after_secs) return fmt::format("rate-limited — retry in {}s", *retry_after_secs);
      return "responder busy with another ceremony";
    case Kind::UnknownSubnet: return fmt::format("responder holds no subnet '{}'", text);
    case Kind::ClockSkew: return "TOTP step rejected — check this machine's clock";
    case Kind::Other: return text;
  }
  return text;
}

}  // namespace kyt::daemon
