/*
 * Writes the membership exchange bodies as bytes and reads them back. A seed-proof body opens with
 * a tag byte equal to the variant's index, and decode_seed_proof_msg uses that byte to pick the
 * decoder for the shape; roster and hand-over lists carry no tag, so the caller must know which
 * one it holds. A decoder accepts a body only when its length is exact or its cursor ends on the
 * last byte, and otherwise returns nullopt with no partial result.
 */
#include "kyt-pairing/seed_proof_msg.h"

#include <algorithm>

#include "kyt-codec/utf8.h"

namespace kyt::pairing {
namespace {

// Caps the room reserved from an unproven count: a claimed 0xFFFFFFFF still reserves 64 names, and
// longer lists grow as names are really read.
constexpr std::size_t kHelloReserveNames = 64;

template <class Raw>
std::optional<SeedProofMsg> decode_raw(std::span<const std::uint8_t> body) {
  if (body.size() != 33) return std::nullopt;
  Raw raw;
  std::copy(body.begin() + 1, body.end(), raw.bytes.begin());
  return raw;
}

std::optional<SeedProofMsg> decode_hello(std::span<const std::uint8_t> body) {
  // Tag, 32-byte nonce and 4-byte count make 37, so the nonce and count below can be dereferenced
  // unchecked.
  if (body.size() < 37) return std::nullopt;
  ByteCursor in(body, 1);
  SeedProofHello hello;
  const auto nonce = in.take(32);
  std::copy(nonce->begin(), nonce->end(), hello.nonce.begin());
  const std::uint32_t count = *in.u32();
  hello.names.reserve(std::min<std::size_t>(count, kHelloReserveNames));
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto name = read_field(in, std::nullopt);
    if (!name) return std::nullopt;
    if (!proto::utf8_valid(as_text(*name))) return std::nullopt;
    hello.names.emplace_back(as_text(*name));
  }
  if (!in.at_end()) return std::nullopt;
  return hello;
}

std::optional<SeedProofMsg> decode_proofs(std::span<const std::uint8_t> body) {
  ByteCursor in(body, 1);
  const auto count = in.u32();
  // Each entry is an 8-byte epoch and a 32-byte proof, so a count of 2 needs 5 + 80 = 85 bytes.
  // This exact size check is what lets the loop dereference its reads and do without an at_end
  // test.
  if (!count || *count > 2 || body.size() != 5 + 40 * std::size_t{*count}) return std::nullopt;
  SeedProofProofs proofs;
  for (std::uint32_t i = 0; i < *count; ++i) {
    ProofEntry e;
    e.epoch = *in.u64();
    const auto proof = in.take(32);
    std::copy(proof->begin(), proof->end(), e.proof.begin());
    proofs.entries.push_back(e);
  }
  return proofs;
}

}  // namespace

Bytes encode_seed_proof_msg(const SeedProofMsg& msg) {
  Bytes out;
  // The index is the wire tag, so reordering the variant's alternatives would change the format
  // and break the switch in decode_seed_proof_msg.
  out.push_back(static_cast<std::uint8_t>(msg.index()));
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, SeedProofRaw0> || std::is_same_v<T, SeedProofRaw1>) {
          put_bytes(out, m.bytes);
        } else if constexpr (std::is_same_v<T, SeedProofHello>) {
          put_bytes(out, m.nonce);
          put_u32(out, static_cast<std::uint32_t>(m.names.size()));
          for (const std::string& n : m.names) write_text_field(out, n);
        } else {
          put_u32(out, static_cast<std::uint32_t>(m.entries.size()));
          for (const ProofEntry& e : m.entries) {
            put_u64(out, e.epoch);
            put_bytes(out, e.proof);
          }
        }
      },
      msg);
  return out;
}

std::optional<SeedProofMsg> decode_seed_proof_msg(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::nullopt;
  switch (body[0]) {
    case 0: return decode_raw<SeedProofRaw0>(body);
    case 1: return decode_raw<SeedProofRaw1>(body);
    case 2: return decode_hello(body);
    case 3: return decode_proofs(body);
    default: return std::nullopt;
  }
}

Bytes encode_roster_entries(const std::vector<store::RosterEntry>& members,
                            const std::vector<store::Tombstone>& tombstones, bool admitted) {
  Bytes out;
  // The layout must match the one in decode_roster_entries, so both ends have to agree on admitted
  // beforehand.
  write_roster_rows(out, members, tombstones, RowLayout{true, std::nullopt, admitted});
  return out;
}

std::optional<RosterRows> decode_roster_entries(std::span<const std::uint8_t> body, bool admitted) {
  if (body.size() < 4) return std::nullopt;
  ByteCursor in(body);
  auto rows = read_roster_rows(in, RowLayout{true, std::nullopt, admitted});
  if (!rows || !in.at_end()) return std::nullopt;
  return std::move(*rows);
}

Bytes encode_seed_handovers(const std::vector<SeedHandover>& handovers) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(handovers.size()));
  for (const SeedHandover& h : handovers) {
    write_text_field(out, h.name);
    write_field(out, h.seed.span());
    put_u64(out, h.epoch);
  }
  return out;
}

std::optional<std::vector<SeedHandover>> decode_seed_handovers(std::span<const std::uint8_t> body) {
  if (body.size() < 4) return std::nullopt;
  ByteCursor in(body);
  const std::uint32_t count = *in.u32();
  // Nothing is reserved from count; a huge value simply fails at the first entry the body cannot
  // supply.
  std::vector<SeedHandover> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto name = read_field(in, std::nullopt);
    if (!name || !proto::utf8_valid(as_text(*name))) return std::nullopt;
    const auto seed = read_field(in, std::nullopt);
    if (!seed) return std::nullopt;
    const auto epoch = in.u64();
    if (!epoch) return std::nullopt;
    out.push_back(SeedHandover{std::string(as_text(*name)), SecretBuffer(*seed), *epoch});
  }
  if (!in.at_end()) return std::nullopt;
  return out;
}

}  // namespace kyt::pairing
