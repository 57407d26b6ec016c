/*
 * Turns inotify events on one folder into a yes or no. open makes a non-blocking descriptor with a
 * single watch on the folder itself. take_changes then drains the queue and looks up each event's
 * file name in one of two lists. Once the folder goes, lost_ stays set.
 */
#include "kyt-platform/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kyt::platform {

PlatformResult<DirWatch> DirWatch::open(const std::filesystem::path& dir, std::vector<std::string> names,
                                        std::vector<std::string> removals) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return std::unexpected(PlatformError::last_os_error("inotify_init1"));
  std::uint32_t mask = IN_MODIFY | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  // Without names to match, removals are left out of the mask, so they wake no poller.
  if (!removals.empty()) mask |= IN_DELETE | IN_MOVED_FROM;
  if (::inotify_add_watch(fd.get(), dir.c_str(), mask | IN_ONLYDIR) < 0)
    return std::unexpected(PlatformError::last_os_error("watch " + dir.string()));
  return DirWatch(std::move(fd), std::move(names), std::move(removals));
}

bool DirWatch::take_changes() {
  if (!fd_) return false;
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t k = ::read(fd_.get(), buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    // An empty queue gives EAGAIN, which ends the loop here.
    if (k <= 0) return changed;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(k);) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      std::string_view name(buf + at + sizeof ev, ev.len);
      // The name is padded with NULs up to ev.len, and is empty when len is 0.
      name = name.substr(0, name.find('\0'));
      if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) lost_ = true;
      const bool removal = (ev.mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
      const std::vector<std::string>& watched = removal ? removals_ : names_;
      // An overflow event has no name.
      if (lost_ || (ev.mask & IN_Q_OVERFLOW) != 0 || std::find(watched.begin(), watched.end(), name) != watched.end())
        changed = true;
      at += sizeof ev + ev.len;
    }
  }
}

}  // namespace kyt::platform
