#pragma once
// The brain's registry host and what the brain does with it: one host per
// brain run, made when the broker first reports the network up (from the
// snapshot files the last run left) and shared by the stream dispatcher's
// feeds and the peer pump; the upkeep pass (repair, silent nodes, aged
// Offline rows) the pump's registry task runs; and the merge of one batch
// of a peer's registry feed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-delivery/registry_host.h"
#include "kyt-wire/feed_records.h"

namespace kyt::brain {

// Makes the brain's registry host for `node_id` the first time, loading
// the registry files; later calls return that same host whatever they pass.
std::shared_ptr<daemon::RegistryHost> open_registry_host(const std::string& node_id);
// The brain's registry host; null until open_registry_host ran.
std::shared_ptr<daemon::RegistryHost> registry_host();
// Lets go of the brain's registry host, so that the next open_registry_host
// makes a new one: for tests, which open it once per test in one process
// where a brain opens it once per run.
void forget_registry_host();

struct UpkeepCounts {
  std::size_t repaired = 0;
  std::size_t silent = 0;
  std::size_t aged_offline = 0;
  bool operator==(const UpkeepCounts&) const = default;
};

// One upkeep pass, in this order: the repair list, rows of nodes not heard
// within `evict_ms`, rows Offline for longer than `evict_ms`. `now_ms` is
// asked before each eviction.
UpkeepCounts registry_upkeep(daemon::RegistryHost& host, std::chrono::milliseconds evict_ms,
                             const std::function<std::uint64_t()>& now_ms);

// Moves a local endpoint that just became Active on another node; the error
// text when that failed. The default applies the Shift rest event to an
// endpoint whose perch record exists here and leaves others alone.
using ShiftEndpoint = std::function<std::expected<void, std::string>(std::string_view endpoint_id)>;
ShiftEndpoint default_shift_endpoint();

// The peer a registry feed came from, and the network host's number of the
// connection it came on (0: not known).
struct FeedSender {
  std::string_view node;
  std::uint64_t conn_id = 0;
};

// Merges one batch of a peer's registry feed: its labels first, then its
// rows (each kind in batch order), then shifts each endpoint of the merge's
// shift list, printing "REST_SHIFT_FAIL:{endpoint}:{error}" through `emit`
// for a failed one. Returns the number of records handed to a merge.
std::size_t merge_registry_feed_batch(daemon::RegistryHost& host, const FeedSender& sender,
                                      const std::vector<wire::RegistryFeedRecord>& batch,
                                      const daemon::TrustView& trust, const ShiftEndpoint& shift,
                                      const std::function<void(std::string_view line)>& emit);

}  // namespace kyt::brain
