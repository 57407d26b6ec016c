/*
 * Checks the discovery datagrams and the cache behind them without any socket or real clock. The
 * first two tests encode beacons and queries, compare the text byte for byte, and feed good and
 * damaged datagrams to decode_datagram, which answers with a HeardBeacon, a HeardQuery or, for
 * anything dropped, std::monostate. The last two drive BeaconCache directly: times are passed into
 * put and get, so expiry and eviction are tested without sleeping.
 */
#include "kyt-net/discovery_beacon.h"
#include "kyt-net/node_key_test_support.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kyt::net {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t NOW = 1'800'000'000'000;

TEST(DiscoveryBeacon, ExactFormRoundTrip) {
  proto::KeyBytes secret{};
  secret[0] = 7;
  auto addrs = std::vector<proto::SocketAddr>{*proto::SocketAddr::parse("10.0.0.1:5"),
                                              *proto::SocketAddr::parse("[fd00::1]:6")};
  std::string d = encode_beacon(secret, addrs, NOW);
  std::string id = proto::key_to_hex(public_of(secret));
  std::string body = R"({"v":1,"id":")" + id + R"(","addrs":[{"Ip":"10.0.0.1:5"},{"Ip":"[fd00::1]:6"}],"ts_ms":)" +
                     std::to_string(NOW) + "}";
  std::string escaped;
  // The signed body travels as a JSON string inside the datagram, so its quotes are escaped.
  // Quotes are the only characters in this body that need it.
  for (char c : body) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  ASSERT_TRUE(d.starts_with(R"({"beacon":")" + escaped + R"(","sig_hex":")")) << d;
  // The prefix check above leaves the tail open. The size closes it: 128 hex digits for the
  // 64-byte signature, then the closing quote and brace, and nothing more.
  EXPECT_EQ(d.size(), std::string(R"({"beacon":")").size() + escaped.size() + std::string(R"(","sig_hex":")").size() +
                          128 + std::string(R"("})").size());
  auto heard = decode_datagram(d, NOW + 1000);
  ASSERT_TRUE(std::holds_alternative<HeardBeacon>(heard));
  EXPECT_EQ(std::get<HeardBeacon>(heard).id, public_of(secret));
  EXPECT_EQ(std::get<HeardBeacon>(heard).addrs, addrs);
  EXPECT_EQ(encode_query(public_of(secret)), R"({"want":")" + id + R"("})");
  auto q = decode_datagram(encode_query(public_of(secret)), NOW);
  ASSERT_TRUE(std::holds_alternative<HeardQuery>(q));
  EXPECT_EQ(std::get<HeardQuery>(q).want, public_of(secret));
}

TEST(DiscoveryBeacon, ForgedStaleAndMalformedAreDropped) {
  auto secret = random_secret();
  auto other = random_secret();
  auto addrs = std::vector<proto::SocketAddr>{*proto::SocketAddr::parse("10.0.0.1:5")};
  std::string good = encode_beacon(secret, addrs, NOW);
  std::string bad_sig = good;
  // The datagram ends in a quote and a brace, so size - 3 is the last signature digit. The new
  // digit always differs and is still valid hex, so only the signature check can reject it.
  bad_sig[bad_sig.size() - 3] = bad_sig[bad_sig.size() - 3] == '0' ? '1' : '0';
  // The body of one key with the signature of another.
  std::string theirs = encode_beacon(other, addrs, NOW);
  std::string swapped = good.substr(0, good.find("\"sig_hex\"")) + theirs.substr(theirs.find("\"sig_hex\""));
  // Sixty addresses push an otherwise valid beacon over the limit. The assertion below keeps the
  // row honest should the limit grow.
  std::string oversized = encode_beacon(secret, std::vector<proto::SocketAddr>(60, addrs[0]), NOW);
  ASSERT_GT(oversized.size(), MAX_DISCOVERY_DATAGRAM);
  struct Row {
    const char* name;
    std::string dgram;
    std::int64_t now;
  };
  const Row rows[] = {
      {"bad signature", bad_sig, NOW},
      {"signed by another key", swapped, NOW},
      {"stale", good, NOW + 5 * 60 * 1000 + 1},
      {"from the future", good, NOW - 5 * 60 * 1000 - 1},
      {"oversized", oversized, NOW},
      {"not json", "beacon", NOW},
      {"want not a key", R"({"want":"0200000000000000000000000000000000000000000000000000000000000000"})", NOW},
      {"want with extra", R"({"want":")" + proto::key_to_hex(public_of(secret)) + R"(","x":1})", NOW},
      {"short sig", R"({"beacon":"{}","sig_hex":"00"})", NOW},
  };
  for (const auto& r : rows)
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decode_datagram(r.dgram, r.now))) << r.name;
  // Exactly at the bounds it is still fresh.
  EXPECT_TRUE(std::holds_alternative<HeardBeacon>(decode_datagram(good, NOW + 5 * 60 * 1000)));
  // The window is inclusive both ways: 300000 ms off is accepted, 300001 ms is dropped in the rows
  // above.
  EXPECT_TRUE(std::holds_alternative<HeardBeacon>(decode_datagram(good, NOW - 5 * 60 * 1000)));
  // NOW minus INT64_MIN does not fit in an int64_t, so this timestamp must be dropped without
  // relying on a plain subtraction.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      decode_datagram(encode_beacon(secret, addrs, INT64_MIN), NOW)));
}

TEST(BeaconCache, BoundedStaleAndNewestWins) {
  BeaconCache cache;
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  HeardBeacon first{};
  first.id[0] = 1;
  first.ts_ms = 100;
  first.addrs = {*proto::SocketAddr::parse("10.0.0.1:1")};
  cache.put(first, t0);
  for (int i = 0; i < 1024; ++i) {
    HeardBeacon b{};
    // The counter is spread over two bytes to make 1024 distinct ids: i = 300 gives id[1] = 44 and
    // id[2] = 1. The 2 in id[0] keeps them apart from the first beacon.
    b.id[1] = static_cast<std::uint8_t>(i & 0xff);
    b.id[2] = static_cast<std::uint8_t>(i >> 8);
    b.id[0] = 2;
    cache.put(b, t0 + 1ms * (i + 1));
  }
  EXPECT_EQ(cache.size(), 1024u);
  EXPECT_TRUE(cache.get(first.id, t0 + 2s).empty());  // the longest unheard made room
  HeardBeacon newer = first;
  newer.ts_ms = 200;
  newer.addrs = {*proto::SocketAddr::parse("10.0.0.2:2")};
  // Heard at t0, this is older than every entry in the full cache, yet it must stay: room is made
  // from the others.
  cache.put(newer, t0);
  HeardBeacon older = first;
  older.addrs = {*proto::SocketAddr::parse("10.0.0.2:2"), *proto::SocketAddr::parse("10.0.0.3:3")};
  cache.put(older, t0 + 1s);  // the same machine (an address in common), older: dropped
  EXPECT_EQ(cache.get(first.id, t0 + 1s), newer.addrs);
  EXPECT_EQ(cache.get(first.id, t0 + 5min), newer.addrs);
  // The dropped beacon came in at t0 + 1s but did not refresh the entry, whose five minutes still
  // run from t0.
  EXPECT_TRUE(cache.get(first.id, t0 + 5min + 1ms).empty());
}

// Two machines announcing one id (two meet endpoints of one subnet name):
// both are kept, the last heard first; each goes 5 min after it was heard,
// and a machine's newer announcement replaces its own older one only.
TEST(BeaconCache, SeveralMachinesOfOneIdAreAllKept) {
  BeaconCache cache;
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const auto addr = [](const char* text) { return *proto::SocketAddr::parse(text); };
  HeardBeacon x{};
  x.id[0] = 7;
  x.ts_ms = 500;
  x.addrs = {addr("10.0.0.1:1")};
  HeardBeacon y = x;
  y.ts_ms = 400;  // another machine's clock
  // No address in common with x marks this as another machine, so its lower ts_ms is not held
  // against it.
  y.addrs = {addr("10.0.0.9:9")};
  cache.put(x, t0);
  cache.put(y, t0 + 1s);
  EXPECT_EQ(cache.get(x.id, t0 + 1s), (std::vector{addr("10.0.0.9:9"), addr("10.0.0.1:1")}));
  HeardBeacon x2 = x;
  x2.ts_ms = 600;
  x2.addrs = {addr("10.0.0.1:1"), addr("10.0.0.1:2")};
  cache.put(x2, t0 + 2s);
  EXPECT_EQ(cache.get(x.id, t0 + 2s), (std::vector{addr("10.0.0.1:1"), addr("10.0.0.1:2"), addr("10.0.0.9:9")}));
  // y was heard at t0 + 1s and is now 1 ms past its five minutes, while x2, heard a second later,
  // remains.
  EXPECT_EQ(cache.get(x.id, t0 + 1s + 5min + 1ms), (std::vector{addr("10.0.0.1:1"), addr("10.0.0.1:2")}));
  for (int i = 0; i < 20; ++i) {
    HeardBeacon other = x;
    other.addrs = {addr(fmt::format("10.1.0.{}:1", i).c_str())};
    cache.put(other, t0 + 3s);
  }
  EXPECT_EQ(cache.get(x.id, t0 + 3s).size(), BeaconCache::kSendersPerId) << "bounded per id";
}

}  // namespace
}  // namespace kyt::net
