#include "kyt-delivery/spool_wake.h"

namespace kyt::daemon {

SpoolWake::SpoolWake(const std::filesystem::path& perch, std::chrono::milliseconds period) : period_(period) {
  // The ready marker's removal (a stop) wakes the listener too.
  // So does the daemon's word that the id yielded to another machine, and
  // the ready marker written anew (another listener of this machine took
  // the id: the record, written more often, is not watched).
  if (auto w = platform::DirWatch::open(perch,
                                        {"spool.db", "spool.db-wal", ".has-messages", ".live-elsewhere", "ready"},
                                        {"ready"}))
    watch_.emplace(std::move(*w));
}

int SpoolWake::fd() const { return watch_ && !watch_->lost() ? watch_->fd() : -1; }

std::optional<std::chrono::milliseconds> SpoolWake::timeout(Clock::time_point now) const {
  if (!next_look_) return std::nullopt;
  if (*next_look_ <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(*next_look_ - now);
}

bool SpoolWake::due(Clock::time_point now) {
  bool look = std::exchange(first_, false);
  if (watch_ && watch_->take_changes()) look = true;
  if (next_look_ && now >= *next_look_) look = true;
  if (!look) return false;
  // Without a working watch, the next look comes after the period.
  if (watch_ && !watch_->lost())
    next_look_.reset();
  else
    next_look_ = now + period_;
  return true;
}

void SpoolWake::look_again_later(Clock::time_point now) { next_look_ = now + period_; }

}  // namespace kyt::daemon
