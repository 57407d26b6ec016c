#pragma once
// The peer pump's notification task: pushes every notification row of a
// subnet (dismissed ones too) to a peer of that subnet; the peer's
// notification feed merges them.
#include <chrono>
#include <filesystem>

#include "kyt-brain/pump_task.h"

namespace kyt::brain {

class NotifTask final : public PumpTask {
 public:
  NotifTask(std::filesystem::path notifs_db, std::chrono::milliseconds period)
      : notifs_db_(std::move(notifs_db)), period_(period) {}

  std::chrono::milliseconds period() const override { return period_; }
  PumpResult exchange(const PumpCtx& ctx, std::string_view subnet, std::string_view node,
                      const PumpView& view) override;

 private:
  std::filesystem::path notifs_db_;
  std::chrono::milliseconds period_;
};

}  // namespace kyt::brain
