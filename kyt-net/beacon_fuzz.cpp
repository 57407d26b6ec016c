// libFuzzer target for the discovery datagram decoder. The first input byte
// picks the road: even, the rest is a datagram as heard on the link; odd,
// the rest is the text of a beacon, signed here with a fixed node key so
// that the checks after the signature are reached too (a seed holds that
// key's id). Checks that nothing crashes, that a beacon heard encodes again
// to a datagram that decodes to the same beacon, and that a query does too.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kyt-codec/hex.h"
#include "kyt-json/json_value.h"
#include "kyt-json/json_writer.h"
#include "kyt-net/discovery_beacon.h"

namespace {

// The time the decoder is told it is; the seeds' beacons are stamped near it.
constexpr std::int64_t kBeaconFuzzNowMs = 1'800'000'000'000;

void beacon_fuzz_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

kyt::proto::KeyBytes beacon_fuzz_secret() {
  kyt::proto::KeyBytes secret{};
  secret.fill(0x11);
  return secret;
}

// The datagram that carries `text` as its beacon, signed by the fixed key.
std::string beacon_fuzz_sign(std::string_view text) {
  const kyt::proto::KeyBytes secret = beacon_fuzz_secret();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret.data());
  std::string message(kyt::net::BEACON_CONTEXT);
  message.push_back('\0');
  message.append(text);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  kyt::json::Value out = kyt::json::Value::object();
  out.set("beacon", std::string(text));
  out.set("sig_hex", kyt::proto::hex_encode(std::span<const std::uint8_t>(sig, sizeof sig)));
  return kyt::json::to_string(out);
}

void beacon_fuzz_decode(std::string_view dgram) {
  using namespace kyt::net;
  auto heard = decode_datagram(dgram, kBeaconFuzzNowMs);
  if (const auto* b = std::get_if<HeardBeacon>(&heard)) {
    // Encoded again with the fixed key, when that datagram fits: the same
    // addresses and time.
    const std::string again_text = encode_beacon(beacon_fuzz_secret(), b->addrs, b->ts_ms);
    if (again_text.size() <= MAX_DISCOVERY_DATAGRAM) {
      auto again = decode_datagram(again_text, kBeaconFuzzNowMs);
      const auto* b2 = std::get_if<HeardBeacon>(&again);
      beacon_fuzz_check(b2 != nullptr, "an encoded beacon decodes");
      beacon_fuzz_check(b2->addrs == b->addrs && b2->ts_ms == b->ts_ms,
                        "an encoded beacon decodes to the same beacon");
    }
    BeaconCache cache;
    cache.put(*b, {});
    beacon_fuzz_check(cache.get(b->id, {}) == b->addrs, "the cache gives back what it was given");
  } else if (const auto* q = std::get_if<HeardQuery>(&heard)) {
    auto again = decode_datagram(encode_query(q->want), kBeaconFuzzNowMs);
    const auto* q2 = std::get_if<HeardQuery>(&again);
    beacon_fuzz_check(q2 != nullptr && q2->want == q->want, "an encoded query decodes to the same query");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const bool ready = sodium_init() >= 0;
  beacon_fuzz_check(ready, "sodium_init");
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (bytes[0] % 2 == 0) {
    beacon_fuzz_decode(rest);
  } else {
    beacon_fuzz_decode(beacon_fuzz_sign(rest));
  }
  return 0;
}
