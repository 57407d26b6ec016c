#pragma once
// Watching one folder for changes to a few of its files (inotify), so a
// process can sleep until another process writes them instead of looking
// on a timer.
#include <filesystem>
#include <string>
#include <vector>

#include "kyt-platform/platform_error.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

class DirWatch {
 public:
  // Watches `dir` for the files named in `names` being written or moved
  // in, and for those named in `removals` being removed or moved away.
  // Opening, closing or creating a file without writing it counts as no
  // change, so a watcher that opens the files itself does not wake itself
  // up. The watch, or the system's error (no inotify instance, or the
  // folder cannot be watched).
  static PlatformResult<DirWatch> open(const std::filesystem::path& dir, std::vector<std::string> names,
                                       std::vector<std::string> removals = {});

  // Readable (poll) while events are queued.
  int fd() const { return fd_.get(); }
  // Reads every queued event without blocking; true when one concerned a
  // watched file, when events were lost (the queue overflowed) or when the
  // folder itself was moved or removed.
  bool take_changes();
  // True once the folder was moved or removed: the watch no longer follows
  // its path.
  bool lost() const { return lost_; }

 private:
  DirWatch(UniqueFd fd, std::vector<std::string> names, std::vector<std::string> removals)
      : fd_(std::move(fd)), names_(std::move(names)), removals_(std::move(removals)) {}
  UniqueFd fd_;
  std::vector<std::string> names_;
  std::vector<std::string> removals_;
  bool lost_ = false;
};

}  // namespace kyt::platform
