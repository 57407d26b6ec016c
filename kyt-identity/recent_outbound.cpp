/*
 * Reads the rows of recent outbound messages and looks for a fresh one. A file that cannot be used
 * yields no rows, so contains_recent then answers false and a damaged file cannot grant the
 * bypass.
 */
#include "kyt-identity/recent_outbound.h"

#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

fs::path recent_outbound_path() { return trust_dir() / "recent-outbound.json"; }

std::expected<RecentOutbound, json::Error> RecentOutbound::from_json(std::string_view text) {
  return json::from_str<RecentOutbound>(text);
}

RecentOutbound RecentOutbound::load() { return load_from(recent_outbound_path()); }

RecentOutbound RecentOutbound::load_from(const fs::path& path) {
  return read_json_store<RecentOutbound>(path).store;
}

bool RecentOutbound::contains_recent(std::string_view endpoint, std::string_view node, std::uint64_t now_ms,
                                     std::uint64_t window_ms) const {
  for (const OutboundRow& r : rows) {
    // The search goes on past a matching row that is too old, because a later row for the same
    // pair may be fresh.
    if (r.endpoint != endpoint || r.node != node) continue;
    // The subtraction is unsigned: with a stamp of 1000000 and now_ms at 5 it would wrap to a huge
    // age, so such a row is given age 0.
    const std::uint64_t age = r.ts_ms > now_ms ? 0 : now_ms - r.ts_ms;
    if (age <= window_ms) return true;
  }
  return false;
}

}  // namespace kyt::store
