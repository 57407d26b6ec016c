#pragma once
// Shared pieces of the pairing tests: a subnet with a known seed, node
// keys, a peer whose frames are scripted in advance, hex text and deadlines.
#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kyt-codec/hex.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_reader.h"
#include "kyt-net/quic_endpoint.h"
#include "kyt-pairing/crypto_kit.h"
#include "kyt-pairing/pair_frame.h"
#include "kyt-pairing/pair_key_schedule.h"
#include "kyt-pairing/pair_link.h"
#include "kyt-pairing/totp.h"

namespace kyt::pairing::testing {

// The bytes of hex text the test wrote (known to be well formed).
inline Bytes hx(std::string_view h) { return *proto::hex_decode(h); }
inline std::string hex(std::span<const std::uint8_t> b) { return proto::hex_encode(b); }

// A deadline no step on loopback comes near.
inline net::Deadline soon() { return net::Clock::now() + std::chrono::seconds(20); }

// Step 56,666,667 begins here.
inline constexpr std::uint64_t kNow = 1'700'000'010;
inline constexpr std::uint64_t kStep = kNow / 30;

inline std::array<std::uint8_t, 20> test_seed() {
  std::array<std::uint8_t, 20> s{};
  s.fill(0x42);
  return s;
}

inline store::SubnetRecord home_record(std::uint64_t epoch = 3) {
  return {"home", proto::hex_encode(test_seed()), epoch, std::nullopt, std::nullopt, "1", false};
}

inline std::string code_at(std::uint64_t step) { return code_for_step(test_seed(), step); }

struct Node {
  proto::SigningKey key = proto::generate_signing_key();
  proto::KeyBytes id() const { return key.verifying_key().bytes(); }
  std::string hex() const { return proto::key_to_hex(id()); }
};

// Everything one side wrote on a stream until the stream ended.
inline std::vector<PairFrame> read_all(ByteSource& in) {
  std::vector<PairFrame> out;
  while (auto f = read_pair_frame(in)) out.push_back(std::move(*f));
  return out;
}

inline std::vector<std::string> names(const std::vector<PairFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (const auto* a = std::get_if<PairAbort>(&f)) {
      out.push_back("Abort " + std::to_string(a->reason) + "/" + std::to_string(a->value));
    } else if (const auto* d = std::get_if<PairDone>(&f)) {
      out.push_back(d->ok ? "Done ok" : "Done false");
    } else {
      out.emplace_back(frame_name(f));
    }
  }
  return out;
}

// A well-formed joiner message of the key exchange.
inline PairSpake1 valid_spake1(const Node& joiner, const Node& responder, std::string_view code) {
  PairContext ctx{"home", 3, kStep, joiner.id(), responder.id()};
  InitiatorPake pake = spake_start_initiator(ctx, code);
  PairSpake1 out;
  out.msg.assign(pake.message.begin(), pake.message.end());
  return out;
}

}  // namespace kyt::pairing::testing
