#pragma once
// Local-network discovery: a signed beacon multicast on the link, the query
// that asks for one node, and the bounded cache of what was heard.
//
// Announce: {"beacon":T,"sig_hex":<128 hex>}, T the compact text
// {"v":1,"id":<64 hex>,"addrs":[{"Ip":"a:p"},...],"ts_ms":<Unix ms>}, the
// signature by that id over "kyt-core/beacon/0", a 0x00 byte, then T.
// Query: {"want":<64 hex>}.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-net/address_lookup.h"
#include "kyt-net/net_error.h"
#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-proto/node_key.h"

namespace kyt::net {

inline constexpr std::uint16_t DISCOVERY_PORT = 47474;
inline constexpr std::string_view DISCOVERY_GROUP_V4 = "239.255.75.89";
inline constexpr std::string_view DISCOVERY_GROUP_V6 = "ff02::4b59";
inline constexpr std::string_view BEACON_CONTEXT = "kyt-core/beacon/0";
inline constexpr std::size_t MAX_DISCOVERY_DATAGRAM = 1200;
inline constexpr std::int64_t BEACON_FRESH_MS = 5 * 60 * 1000;
inline constexpr std::size_t BEACON_CACHE_IDS = 1024;

// The signed announce datagram of the node with this secret.
std::string encode_beacon(const proto::KeyBytes& secret, const std::vector<proto::SocketAddr>& addrs,
                          std::int64_t ts_ms);
std::string encode_query(const proto::KeyBytes& want);

struct HeardBeacon {
  proto::KeyBytes id{};
  std::vector<proto::SocketAddr> addrs;
  std::int64_t ts_ms = 0;
};
struct HeardQuery {
  proto::KeyBytes want{};
};
// What a datagram says; monostate when it is dropped (too long, malformed,
// a bad signature, an invalid id, or a time more than 5 min from `now_ms`).
std::variant<std::monostate, HeardBeacon, HeardQuery> decode_datagram(std::string_view dgram, std::int64_t now_ms);

// Addresses heard per node id: at most 1,024 ids (the one heard longest
// ago makes room), each forgotten 5 min after it was last heard. Several
// machines may announce one id (the meet endpoints of one subnet name all
// do): each announcement whose addresses share none with another's is kept
// beside it, up to 8 per id, so a dial of the id can reach each of them.
class BeaconCache {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kSendersPerId = 8;
  // Keeps the beacon, replacing an announcement of the id that shares an
  // address with it, unless that one is newer.
  void put(const HeardBeacon& b, Time now);
  // The fresh addresses of `id`, the last heard announcement's first; none
  // when unknown or stale.
  std::vector<proto::SocketAddr> get(const proto::KeyBytes& id, Time now) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Heard {
    std::vector<proto::SocketAddr> addrs;
    std::int64_t ts_ms = 0;
    Time heard;
  };
  struct Entry {
    std::vector<Heard> senders;
    Time heard;  // the latest of its senders'
  };
  std::map<proto::KeyBytes, Entry> entries_;
};

struct DiscoveryOptions {
  bool v4 = true;
  bool v6 = true;
  std::uint16_t port = DISCOVERY_PORT;
  std::chrono::milliseconds interval{30'000};
  std::chrono::milliseconds min_gap{1'000};
  // Unix time in ms (tests move it).
  std::function<std::int64_t()> wall_ms;
};

// The discovery service of one endpoint: announces the node, answers
// queries for it, and keeps what others announce. One thread of its own.
class LocalDiscovery : public AddressLookup {
 public:
  // Opens the sockets of the enabled families and starts. `own_addrs`
  // gives the addresses to announce (read on every announce).
  static std::expected<std::shared_ptr<LocalDiscovery>, NetError> start(
      const proto::KeyBytes& secret, std::function<std::vector<proto::SocketAddr>()> own_addrs,
      DiscoveryOptions options = {});
  ~LocalDiscovery() override;

  std::vector<proto::SocketAddr> lookup(const proto::KeyBytes& id) override;
  void query(const proto::KeyBytes& id) override;
  // Announce datagrams sent so far.
  std::uint64_t announces_sent() const;
  void stop();

  struct Impl;
  explicit LocalDiscovery(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kyt::net
