#pragma once
// Recent outbound messages, identity/trust/recent-outbound.json: which local
// endpoint wrote to which node, and when. A message from a node that the
// target endpoint wrote to within the window passes the endpoint's access
// list. This system only reads the file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_record.h"

namespace kyt::store {

struct OutboundRow {
  std::string endpoint;
  std::string node;
  std::uint64_t ts_ms = 0;

  bool operator==(const OutboundRow&) const = default;
};

inline auto json_schema(json::For<OutboundRow>) {
  return json::record("OutboundRow", json::req("endpoint", &OutboundRow::endpoint),
                      json::req("node", &OutboundRow::node), json::req("ts_ms", &OutboundRow::ts_ms));
}

// identity/trust/recent-outbound.json
std::filesystem::path recent_outbound_path();

// The window of the access-list bypass: 15 minutes.
inline constexpr std::uint64_t kRecentOutboundWindowMs = 900000;

struct RecentOutbound {
  std::vector<OutboundRow> rows;

  // The store of one whole file text, or the first decode error.
  static std::expected<RecentOutbound, json::Error> from_json(std::string_view text);

  // The rows of recent-outbound.json (or `path`); none when the file is
  // missing, unreadable or does not decode. Never fails.
  static RecentOutbound load();
  static RecentOutbound load_from(const std::filesystem::path& path);

  // True when a row has exactly this endpoint and node and is at most
  // `window_ms` old at `now_ms` (a row stamped after `now_ms` is 0 old).
  bool contains_recent(std::string_view endpoint, std::string_view node, std::uint64_t now_ms,
                       std::uint64_t window_ms) const;

  bool operator==(const RecentOutbound&) const = default;
};

inline auto json_schema(json::For<RecentOutbound>) {
  return json::record("RecentOutbound", json::def("rows", &RecentOutbound::rows));
}

}  // namespace kyt::store
