// libFuzzer target for the membership exchange bodies. The first byte picks
// the decoder (seed-proof message, roster list, seed hand-over list), the
// rest is the body. Checks that nothing crashes, that no decoder reserves
// room from a count (run with -malloc_limit_mb), and that a decoded body
// encodes back to the very same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kyt-pairing/seed_proof_msg.h"

using namespace kyt::pairing;

namespace {

void same(const Bytes& again, std::span<const std::uint8_t> body, const char* what) {
  if (!std::equal(again.begin(), again.end(), body.begin(), body.end())) {
    std::fprintf(stderr, "%s does not encode back to its body\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto m = decode_seed_proof_msg(body)) same(encode_seed_proof_msg(*m), body, "seed-proof message");
      break;
    case 1:
      // Addresses are re-written compactly, so only a decode of the
      // re-encoding is compared.
      if (auto rows = decode_roster_entries(body)) {
        const Bytes again = encode_roster_entries(rows->members, rows->tombstones);
        auto back = decode_roster_entries(again);
        if (!back || *back != *rows) {
          std::fprintf(stderr, "roster list does not round-trip\n");
          std::abort();
        }
      }
      break;
    default:
      if (auto list = decode_seed_handovers(body)) same(encode_seed_handovers(*list), body, "hand-over list");
      break;
  }
  return 0;
}
