/*
 * Holds the process-wide registry host behind a mutex and applies the brain's work to whichever
 * host a caller passes in. Upkeep and feed merging take the host by reference, so they run equally
 * on a host that was never published here. A feed batch is split by record kind, merged, and its
 * resulting shifts go to a callback whose default changes the rest state on disk.
 */
#include "kyt-brain/brain_registry.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::brain {

namespace {

// Guards the pointer below, not the state inside the host it points to.
std::mutex g_host_mutex;
std::shared_ptr<daemon::RegistryHost> g_host;

// A negative duration becomes 0. Cast directly, -1 would wrap to 18446744073709551615 and turn a
// tiny window into an endless one.
std::uint64_t as_ms(std::chrono::milliseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

}  // namespace

std::shared_ptr<daemon::RegistryHost> open_registry_host(const std::string& node_id) {
  // The lock is held through the load, so a second caller waits and gets the host with its files
  // already read.
  std::lock_guard lock(g_host_mutex);
  if (!g_host) {
    g_host = std::make_shared<daemon::RegistryHost>(node_id);
    // What the last run wrote is where this one starts.
    g_host->load_files();
  }
  return g_host;
}

std::shared_ptr<daemon::RegistryHost> registry_host() {
  std::lock_guard lock(g_host_mutex);
  return g_host;
}

void forget_registry_host() {
  std::lock_guard lock(g_host_mutex);
  // Drops this reference only. Whoever still holds the shared pointer keeps the old host alive.
  g_host.reset();
}

UpkeepCounts registry_upkeep(daemon::RegistryHost& host, std::chrono::milliseconds evict_ms,
                             const std::function<std::uint64_t()>& now_ms) {
  UpkeepCounts counts;
  counts.repaired = host.repair_evict();
  counts.silent = host.evict_silent_nodes(as_ms(evict_ms), now_ms());
  counts.aged_offline = host.evict_aged_offline(as_ms(evict_ms), now_ms());
  return counts;
}

ShiftEndpoint default_shift_endpoint() {
  return [](std::string_view endpoint_id) -> std::expected<void, std::string> {
    // Only an endpoint this node hosts has anything to move.
    if (!proto::validate_endpoint_id(endpoint_id)) return {};
    std::error_code ec;
    if (!std::filesystem::exists(store::info_json_path(endpoint_id), ec)) return {};
    auto edge = daemon::transition_endpoint_state(endpoint_id, proto::RestEvent::Shift, daemon::unix_now_ms(),
                                                  std::nullopt);
    if (!edge) return std::unexpected(edge.error().message());
    return {};
  };
}

std::size_t merge_registry_feed_batch(daemon::RegistryHost& host, const FeedSender& sender,
                                      const std::vector<wire::RegistryFeedRecord>& batch,
                                      const daemon::TrustView& trust, const ShiftEndpoint& shift,
                                      const std::function<void(std::string_view line)>& emit) {
  std::vector<wire::NodeLabelUpdate> labels;
  std::vector<wire::RegistryUpdate> rows;
  for (const wire::RegistryFeedRecord& rec : batch) {
    if (const auto* label = std::get_if<wire::NodeLabelUpdate>(&rec))
      labels.push_back(*label);
    else
      rows.push_back(std::get<wire::RegistryUpdate>(rec));
  }
  std::size_t count = 0;
  if (!labels.empty()) count += host.merge_labels(sender.node, labels, trust, sender.conn_id).size();
  if (rows.empty()) return count;
  const daemon::UpdateMergeResult merged = host.merge_updates(sender.node, rows, trust, sender.conn_id);
  // One code per row merged, so with 2 labels and 4 rows the total is 6 even if some were refused.
  count += merged.codes.size();
  for (const std::string& endpoint : merged.shifts) {
    if (!shift) break;
    // A failed shift is reported and the loop goes on, so one stuck endpoint does not hold back
    // the others.
    if (auto done = shift(endpoint); !done) emit(fmt::format("REST_SHIFT_FAIL:{}:{}", endpoint, done.error()));
  }
  return count;
}

}  // namespace kyt::brain
