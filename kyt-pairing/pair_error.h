#pragma once
// The errors of the pairing wire and of both sides of the ceremony, the
// abort reasons either side may send, and the class of a failed join that
// the broker reports to its client.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyt::pairing {

// Codes carried in the reason byte of an Abort frame (0 and 8-255 are never
// sent).
enum class PairAbortReason : std::uint8_t {
  Busy = 1,
  RateLimited = 2,
  StepOutsideWindow = 3,
  UnknownSubnet = 4,
  ResponderKeyFailure = 5,
  JoinerKeyFailure = 6,
  // The joiner's key was removed from the subnet while the responder held
  // its current seed: the removed node may still hold it.
  RemovedOnSeed = 7,
};

struct PairRefusal {
  enum class Kind { Busy, RateLimited, Removed };
  Kind kind = Kind::Busy;
  std::uint64_t retry_secs = 0;  // RateLimited
  std::string joiner;            // Removed, on the responder's side: the joiner's node id

  // "a pairing ceremony is already active for this subnet",
  // "pairing rate-limited — retry in {}s", or for Removed what the removal
  // means and how to admit the node now.
  std::string message() const;
  bool operator==(const PairRefusal&) const = default;
};

struct PairError {
  enum class Kind { Io, Protocol, Refused, StepOutsideWindow, UnknownSubnet, KeyExchange };
  Kind kind = Kind::Protocol;
  // Io / Protocol: the detail; UnknownSubnet: the subnet name; KeyExchange:
  // the PAKE failure, absent for a confirmation failure.
  std::optional<std::string> text;
  PairRefusal refusal;  // Refused

  static PairError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  static PairError protocol(std::string text) { return {Kind::Protocol, std::move(text), {}}; }
  static PairError refused(PairRefusal r) { return {Kind::Refused, std::nullopt, r}; }
  static PairError step_outside_window() { return {Kind::StepOutsideWindow, std::nullopt, {}}; }
  static PairError unknown_subnet(std::string subnet) { return {Kind::UnknownSubnet, std::move(subnet), {}}; }
  static PairError key_exchange(std::optional<std::string> text) { return {Kind::KeyExchange, std::move(text), {}}; }

  // What a joiner makes of a received Abort; `subnet` is the name it asked
  // for.
  static PairError from_abort(std::uint8_t reason, std::uint64_t value, std::string_view subnet);

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing
  // refused: {}", "pairing rejected: TOTP step outside the ±1 window",
  // "pairing rejected: unknown subnet {}", "SPAKE2 handshake failed: {}" or
  // "key confirmation failed — pairing aborted".
  std::string message() const;
  bool operator==(const PairError&) const = default;
};

// Why a join failed, as the broker reports it to its client.
// Said of a join that failed with every one of several machines that
// answered for the subnet's name, after their number.
inline constexpr std::string_view kSeveralAnsweredText =
    "machines answered and none took the code \u2014 another subnet of that name may have answered";

struct PairJoinClass {
  enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Removed, Other };
  Kind kind = Kind::Other;
  // NoSeedHolder: the rendezvous's diagnostic; UnknownSubnet: the subnet
  // name; Other: the whole text. Empty for the other kinds.
  std::string text;
  // RateLimited: the delay the responder gave, when it gave one.
  std::optional<std::uint64_t> retry_after_secs;
  // How many machines answered for the subnet and failed; from two on the
  // description of a wrong code says so.
  std::size_t answered = 1;

  static PairJoinClass no_seed_holder(std::string diagnostic) { return {Kind::NoSeedHolder, std::move(diagnostic), {}, 1}; }
  static PairJoinClass wrong_code() { return {Kind::WrongCode, {}, {}, 1}; }
  static PairJoinClass rate_limited(std::optional<std::uint64_t> secs) { return {Kind::RateLimited, {}, secs, 1}; }
  static PairJoinClass unknown_subnet(std::string subnet) { return {Kind::UnknownSubnet, std::move(subnet), {}, 1}; }
  static PairJoinClass clock_skew() { return {Kind::ClockSkew, {}, {}, 1}; }
  static PairJoinClass removed() { return {Kind::Removed, {}, {}, 1}; }
  static PairJoinClass other(std::string text) { return {Kind::Other, std::move(text), {}, 1}; }

  // "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet",
  // "clock-skew", "removed" or "other".
  std::string_view keyword() const;
  // "no seed-holder found: {}", "pairing confirmation failed (wrong code?)",
  // "rate-limited — retry in {}s" or "responder busy with another
  // ceremony", "responder holds no subnet '{}'", "TOTP step rejected —
  // check this machine's clock", "the members removed this node and the
  // subnet's seed has not rotated since", or the Other text itself; for a wrong code
  // that several machines answered, followed by "; {n} " and the note of
  // pair_join.h.
  std::string describe() const;

  bool operator==(const PairJoinClass&) const = default;
};

}  // namespace kyt::pairing
