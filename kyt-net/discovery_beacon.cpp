/*
 * Builds and checks the discovery datagrams and keeps what was heard. encode_beacon serialises the
 * body once, signs that text and sends it as a JSON string, so decode_datagram verifies the very
 * bytes it received and need not rebuild them. Decoding runs from the cheap checks to the
 * signature and then the time. BeaconCache stores the beacons given to it by the caller's
 * steady-clock time and does no locking itself.
 */
#include "kyt-net/discovery_beacon.h"

#include <sodium.h>

#include <algorithm>

#include "kyt-codec/hex.h"
#include "kyt-json/json_reader.h"
#include "kyt-json/json_value.h"
#include "kyt-json/json_writer.h"

namespace kyt::net {

namespace {

// Shared by signing and checking, which must agree byte for byte: 17 bytes of context, one zero
// byte, then the body, so a 200-byte body is signed as 218 bytes.
std::string signed_message(std::string_view body) {
  std::string m(BEACON_CONTEXT);
  m.push_back('\0');
  m.append(body);
  return m;
}

std::optional<proto::KeyBytes> id_from_hex(const json::Value* v) {
  if (!v || !v->is_string() || v->as_string().size() != 64) return std::nullopt;
  auto key = proto::verifying_key_from_hex(v->as_string());
  if (!key) return std::nullopt;
  return key->bytes();
}

std::optional<HeardBeacon> decode_body(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* ver = v->find("v");
  if (!ver || ver->kind() != json::Value::Kind::Unsigned || ver->as_u64() != 1) return std::nullopt;
  auto id = id_from_hex(v->find("id"));
  if (!id) return std::nullopt;
  HeardBeacon b;
  b.id = *id;
  const json::Value* addrs = v->find("addrs");
  if (!addrs || !addrs->is_array()) return std::nullopt;
  // One bad entry rejects the whole beacon; no partial list is returned.
  for (const auto& e : addrs->as_array()) {
    const json::Value* ip = e.find("Ip");
    if (!ip || e.size() != 1 || !ip->is_string()) return std::nullopt;
    auto a = proto::SocketAddr::parse(ip->as_string());
    if (!a) return std::nullopt;
    b.addrs.push_back(*a);
  }
  const json::Value* ts = v->find("ts_ms");
  if (!ts || !ts->is_integer()) return std::nullopt;
  // A value above INT64_MAX is clamped instead of wrapping to a negative time. It then lies far in
  // the future, and the freshness check drops it.
  b.ts_ms = ts->kind() == json::Value::Kind::Unsigned ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                            ts->as_u64(), static_cast<std::uint64_t>(INT64_MAX)))
                                                      : ts->as_i64();
  return b;
}

}  // namespace

std::string encode_beacon(const proto::KeyBytes& secret, const std::vector<proto::SocketAddr>& addrs,
                          std::int64_t ts_ms) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret.data());
  json::Value body = json::Value::object();
  body.set("v", 1);
  body.set("id", proto::key_to_hex(std::span<const std::uint8_t, 32>(pk, 32)));
  json::Value list = json::Value::array();
  for (const auto& a : addrs) {
    json::Value e = json::Value::object();
    e.set("Ip", a.to_string());
    list.push_back(std::move(e));
  }
  body.set("addrs", std::move(list));
  body.set("ts_ms", ts_ms);
  std::string t = json::to_string(body);
  std::string m = signed_message(t);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk);
  // libsodium's expanded secret key contains the seed, so this stack copy is wiped once the
  // signature is made.
  sodium_memzero(sk, sizeof sk);
  json::Value out = json::Value::object();
  out.set("beacon", t);
  out.set("sig_hex", proto::hex_encode(std::span<const std::uint8_t>(sig, sizeof sig)));
  return json::to_string(out);
}

std::string encode_query(const proto::KeyBytes& want) {
  json::Value out = json::Value::object();
  out.set("want", proto::key_to_hex(want));
  return json::to_string(out);
}

std::variant<std::monostate, HeardBeacon, HeardQuery> decode_datagram(std::string_view dgram, std::int64_t now_ms) {
  if (dgram.size() > MAX_DISCOVERY_DATAGRAM) return {};
  auto v = json::parse(dgram);
  if (!v || !v->is_object()) return {};
  if (const json::Value* want = v->find("want")) {
    auto id = id_from_hex(want);
    if (!id || v->size() != 1) return {};
    return HeardQuery{*id};
  }
  const json::Value* body = v->find("beacon");
  const json::Value* sig_hex = v->find("sig_hex");
  if (!body || !sig_hex || !body->is_string() || !sig_hex->is_string() || sig_hex->as_string().size() != 128)
    return {};
  auto sig = proto::hex_decode(sig_hex->as_string());
  if (!sig || sig->size() != crypto_sign_BYTES) return {};
  // The body is parsed before its signature is checked because the key to check with is the id
  // inside it. The result is handed out only after that check.
  auto b = decode_body(body->as_string());
  if (!b) return {};
  std::string m = signed_message(body->as_string());
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                  b->id.data()) != 0)
    return {};
  // 128 bits because ts_ms may be any int64: subtracting INT64_MIN from a current time would
  // overflow. The window is 300000 ms either way, so a skew of exactly 300000 is kept and 300001
  // is dropped.
  __int128 skew = static_cast<__int128>(now_ms) - b->ts_ms;
  if (skew > BEACON_FRESH_MS || skew < -BEACON_FRESH_MS) return {};
  return *b;
}

void BeaconCache::put(const HeardBeacon& b, Time now) {
  auto it = entries_.find(b.id);
  if (it == entries_.end()) {
    // Only an unknown id evicts another. Its own entry starts without senders, so the early return
    // below cannot leave an empty one behind.
    if (entries_.size() >= BEACON_CACHE_IDS) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& x, const auto& y) { return x.second.heard < y.second.heard; });
      entries_.erase(oldest);
    }
    it = entries_.emplace(b.id, Entry{{}, now}).first;
  }
  std::vector<Heard>& senders = it->second.senders;
  const auto overlaps = [&](const Heard& h) {
    return std::ranges::any_of(h.addrs, [&](const auto& a) { return std::ranges::find(b.addrs, a) != b.addrs.end(); });
  };
  // The same machine announcing again: an older announcement of it is
  // dropped, a newer one it already gave wins.
  for (const Heard& h : senders)
    if (overlaps(h) && h.ts_ms > b.ts_ms) return;
  // The check above covers every sender before anything is erased, so a refused beacon changes
  // nothing. With {A,B} at 100 and {C} at 200 stored, {B,C} at 150 is refused, while at 250 it
  // replaces both.
  std::erase_if(senders, overlaps);
  if (senders.size() >= kSendersPerId) {
    senders.erase(std::min_element(senders.begin(), senders.end(),
                                   [](const Heard& x, const Heard& y) { return x.heard < y.heard; }));
  }
  senders.push_back({b.addrs, b.ts_ms, now});
  it->second.heard = now;
}

std::vector<proto::SocketAddr> BeaconCache::get(const proto::KeyBytes& id, Time now) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  std::vector<proto::SocketAddr> out;
  for (auto h = it->second.senders.rbegin(); h != it->second.senders.rend(); ++h) {
    // Stale announcements are skipped, not removed; they stay until put replaces or evicts them.
    if (now - h->heard > std::chrono::milliseconds(BEACON_FRESH_MS)) continue;
    for (const auto& a : h->addrs)
      if (std::ranges::find(out, a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace kyt::net
