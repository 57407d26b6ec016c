#pragma once
// The joining side of subnet pairing as the broker's pairing operations use
// it: finding a seed holder through the rendezvous, and running the pairing
// ceremony against one. The broker holds one PairingService and calls it on
// the requesting connection's thread; both calls block that thread for as
// long as the rendezvous (up to 75 s) or the ceremony (up to 60 s) takes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-proto/ipc_peer_addr.h"

namespace kyt::daemon {

class NetHost;

// Why a pairing step failed.
struct PairJoinClass {
  enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };
  Kind kind = Kind::Other;
  // NoSeedHolder: the rendezvous's diagnostic; UnknownSubnet: the subnet
  // name; Other: the whole text. Empty for the other kinds.
  std::string text;
  // RateLimited: the delay the responder gave, when it gave one.
  std::optional<std::uint64_t> retry_after_secs;

  static PairJoinClass no_seed_holder(std::string diagnostic) { return {Kind::NoSeedHolder, std::move(diagnostic), {}}; }
  static PairJoinClass wrong_code() { return {Kind::WrongCode, {}, {}}; }
  static PairJoinClass rate_limited(std::optional<std::uint64_t> secs) { return {Kind::RateLimited, {}, secs}; }
  static PairJoinClass unknown_subnet(std::string subnet) { return {Kind::UnknownSubnet, std::move(subnet), {}}; }
  static PairJoinClass clock_skew() { return {Kind::ClockSkew, {}, {}}; }
  static PairJoinClass other(std::string text) { return {Kind::Other, std::move(text), {}}; }

  // The class keyword of the reply: "no-seed-holder", "wrong-code",
  // "rate-limited", "unknown-subnet", "clock-skew" or "other".
  std::string_view keyword() const;
  // The text shown to the person: "no seed-holder found: {}", "pairing
  // confirmation failed (wrong code?)", "rate-limited — retry in {}s" or
  // "responder busy with another ceremony", "responder holds no subnet
  // '{}'", "TOTP step rejected — check this machine's clock", or the Other
  // text itself.
  std::string describe() const;

  bool operator==(const PairJoinClass&) const = default;
};

class PairingService {
 public:
  virtual ~PairingService() = default;

  // Runs rendezvous attempts for `subnet` until a member holding its seed
  // answers or 75 s pass; returns that member's address, or NoSeedHolder
  // with a diagnostic text.
  virtual std::expected<proto::PeerAddr, PairJoinClass> join_pair_meet(NetHost& host, std::string_view subnet,
                                                                       bool verbose) = 0;

  // Runs the joiner's side of the ceremony with `code` against `responder`
  // (found through the rendezvous when absent); on success stores the
  // received seed and roster and returns "joined subnet '<subnet>'".
  virtual std::expected<std::string, PairJoinClass> join_pair_ceremony(
      NetHost& host, std::string_view subnet, std::string_view code,
      const std::optional<proto::PeerAddr>& responder) = 0;
};

}  // namespace kyt::daemon
