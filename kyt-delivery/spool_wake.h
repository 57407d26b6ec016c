#pragma once
// When a listener of this machine looks into its spool: as soon as one of
// the spool's files in the perch changes (a folder watch), so an idle
// listener sleeps without waking; on the poll period where the folder cannot
// be watched, or while other live processes hold claims whose owner may die
// without touching the spool.
#include <chrono>
#include <filesystem>
#include <optional>

#include "kyt-platform/dir_watch.h"

namespace kyt::daemon {

class SpoolWake {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches the spool files of `perch` ("spool.db", its "-wal" and the
  // ".has-messages" marker) and the removal of its ready marker; without a
  // watch it falls back to `period`.
  SpoolWake(const std::filesystem::path& perch, std::chrono::milliseconds period);

  // The descriptor to wait on beside the listener's, -1 without a watch.
  int fd() const;
  // How long a wait may last before the spool is due anyway; nullopt for
  // no limit (the watch works and no re-look is pending).
  std::optional<std::chrono::milliseconds> timeout(Clock::time_point now) const;
  // True when the spool must be looked at now: on the first call, after a
  // watched file changed, or once the period has passed since the last
  // look when there is no working watch (the perch was moved or removed)
  // or a re-look was asked for. Takes the queued changes.
  bool due(Clock::time_point now);
  // Asks for one more look after the period (another process holds claims
  // that return to pending should it end).
  void look_again_later(Clock::time_point now);

 private:
  std::optional<platform::DirWatch> watch_;
  std::chrono::milliseconds period_;
  bool first_ = true;
  std::optional<Clock::time_point> next_look_;  // when the spool is due without a change
};

}  // namespace kyt::daemon
