#pragma once
// The peer pump's release pull: with each connected member, ask for a
// release newer than the one staged here, judge the offer against this
// node's release trust, download and verify the artifact, stage it, and post
// the update-available notice.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kyt-brain/pump_paths.h"
#include "kyt-brain/pump_task.h"
#include "kyt-brain/release_exchange.h"
#include "kyt-proto/release_check.h"
#include "kyt-store/daemon_settings.h"

namespace kyt::brain {

// The self-update's side of a pull: offers judged against `trust`, accepted
// releases verified with their bytes and staged in `releases`.
class StagingReleaseVerifier final : public ReleaseVerifier {
 public:
  StagingReleaseVerifier(proto::ReleaseTrust trust, std::filesystem::path releases)
      : trust_(std::move(trust)), releases_(std::move(releases)) {}
  std::expected<OfferCheck, proto::ReleaseVerifyError> check_offer(const wire::UpdOffer& offer) const override;
  std::expected<StagedRelease, StageError> verify_and_stage(const wire::UpdOffer& offer, OfferKind kind,
                                                            const std::string& bytes) override;

 private:
  proto::ReleaseTrust trust_;
  std::filesystem::path releases_;
};

// Posts the update-available notice for a staged release (`label` as
// "v1.2.3" or "(release 7)") in `subnet`, and surfaces it. With full
// automatic update on, the notice is stored but surfaced to no perch: the
// release needs nobody's consent. The outer error is a notification store
// that would not open; the inner one a failed post.
std::expected<std::expected<void, std::string>, std::string> post_staged_release_notice(const PumpPaths& paths,
                                                                                        std::string_view label,
                                                                                        std::string_view subnet,
                                                                                        bool full_auto_update);

class ReleasePullTask final : public PumpTask {
 public:
  using Emit = std::function<void(std::string_view line)>;
  ReleasePullTask(PumpPaths paths, std::chrono::milliseconds period, bool full_auto_update,
                  std::shared_ptr<std::mutex> notice_lock, Emit emit);
  std::chrono::milliseconds period() const override { return period_; }
  // One pull from `node`: nothing without trusted keys; "UPDATE_REJECTED:
  // <node>:<why>" or "UPDATE_STAGED:<v>:<class> (from <node>)" and the
  // notice; last-outcome.json records which.
  PumpResult exchange(const PumpCtx& ctx, std::string_view subnet, std::string_view node,
                      const PumpView& view) override;

 private:
  PumpPaths paths_;
  std::chrono::milliseconds period_;
  bool full_auto_update_;
  std::shared_ptr<std::mutex> notice_lock_;
  Emit emit_;
};

// The maker the pump start installs: a ReleasePullTask on the settings'
// update period and full_auto_update switch, lines to standard error.
std::unique_ptr<PumpTask> make_release_pull_task(const PumpPaths& paths, const store::DaemonConfig& config);

}  // namespace kyt::brain
