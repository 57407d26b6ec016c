#pragma once
// The peer pump's registry task: its tick keeps the registry healthy
// (repair, evictions), carries out the seed rotations a revocation
// scheduled and rebuilds this node's adverts; its exchange pushes the
// adverts of one subnet to one peer.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-brain/pump_paths.h"
#include "kyt-brain/pump_task.h"
#include "kyt-delivery/registry_host.h"
#include "kyt-wire/feed_records.h"

namespace kyt::brain {

// Rotates the seed of every subnet whose scheduled rotation is due at
// `now_ms` (identity/rotation-pending.json), in name order, in one locked
// update of subnet.json: "SEED_ROTATED:{subnet}:epoch={epoch} (revoke window
// closed)" or "SEED_ROTATE_SKIP:{subnet}: {error}" each. Done entries leave
// the schedule; when subnet.json cannot be written ("SEED_ROTATE_FAIL:
// {error}") every entry stays for the next try.
void rotate_due_seeds(const std::filesystem::path& subnet_json, const std::filesystem::path& rotation_pending,
                      std::uint64_t now_ms, const std::function<void(std::string_view line)>& emit);

// The endpoint ids of the sessions this data home's broker hosts; none when
// it does not answer within 2 s, or while this brain's start still brings
// back the sessions hosted at the last stop.
std::optional<std::set<std::string>> hosted_sessions_now();

// The adverts of `subnet`, one JSON line each, in list order.
std::string encode_adverts(const std::vector<wire::RegistryFeedRecord>& adverts, std::string_view subnet);

class RegistryTask final : public PumpTask {
 public:
  // Builds this node's adverts; advertise_local_instances when unset.
  using Advertise = std::function<std::vector<wire::RegistryFeedRecord>(daemon::RegistryHost&)>;

  RegistryTask(std::shared_ptr<daemon::RegistryHost> host, PumpPaths paths, std::chrono::milliseconds period,
               std::chrono::milliseconds evict_after, std::function<std::uint64_t()> unix_ms,
               std::function<void(std::string_view)> emit, Advertise advertise = {});

  std::chrono::milliseconds period() const override { return period_; }
  bool take_nudge() override;
  void tick() override;
  PumpResult exchange(const PumpCtx& ctx, std::string_view subnet, std::string_view node,
                      const PumpView& view) override;

  const std::vector<wire::RegistryFeedRecord>& adverts() const { return adverts_; }

 private:
  std::shared_ptr<daemon::RegistryHost> host_;
  PumpPaths paths_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds evict_after_;
  std::function<std::uint64_t()> unix_ms_;
  std::function<void(std::string_view)> emit_;
  Advertise advertise_;
  std::vector<wire::RegistryFeedRecord> adverts_;
};

}  // namespace kyt::brain
