/*
 * A detached thread alternates between waiting for SIGTERM and one look at the runtime folder and
 * its record. Each look compares the present state with the expected one and mends only what
 * differs, so a mend that failed is simply tried again at the next look. The signal ends the
 * thread after one call of `stop`.
 */
#include "kyt-daemon/socket_keeper.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "kyt-ipc/stderr_line.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/listener_renewal.h"
#include "kyt-platform/record_file.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-platform/signal_pipe.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

std::string recorded_folder(const fs::path& home) {
  return platform::read_record_or_empty(platform::sockets_record_path(home));
}

}  // namespace

std::vector<std::string> mend_reachability(const fs::path& home, const fs::path& run_dir,
                                           const std::string& probe_name) {
  std::vector<std::string> lines;
  // A failed write adds no line.
  if (recorded_folder(home) != run_dir.native()) {
    if (auto written = platform::record_runtime_dir(home, run_dir); written) {
      lines.push_back(fmt::format("SOCKETS_RECORD_RESTORED: {} names {} again",
                                  platform::sockets_record_path(home).string(), run_dir.string()));
    }
  }
  struct stat st {};
  // lstat counts a link as present even when its target is gone. Only ENOENT means the socket is
  // missing; after another error, such as a denied search, nothing is remade.
  if (::lstat((run_dir / probe_name).c_str(), &st) == 0 || errno != ENOENT) return lines;
  // Gone with its folder (or alone): made again once the folder's parent is
  // there; until then commands find the daemon only through its lock.
  if (auto made = platform::ensure_private_runtime_dir(run_dir, ::geteuid()); !made) return lines;
  const std::vector<fs::path> again = platform::listen_again_where_gone();
  if (!again.empty()) {
    lines.push_back(fmt::format("SOCKETS_REMADE: {} socket(s) in {} were gone and listen again", again.size(),
                                run_dir.string()));
  }
  return lines;
}

bool start_socket_keeper(const fs::path& home, const fs::path& run_dir, const std::string& probe_name,
                         std::function<void()> stop, std::function<bool()> stopped) {
  auto signals = platform::SignalPipe::open({SIGTERM});
  if (!signals) return false;
  // The thread outlives this call, so it shares ownership of the pipe and keeps the descriptor
  // open while it polls.
  auto held = std::make_shared<platform::SignalPipe>(std::move(*signals));
  std::thread keeper([held, home, run_dir, probe_name, stop = std::move(stop), stopped = std::move(stopped)] {
    while (!stopped()) {
      pollfd p{held->fd(), POLLIN, 0};
      // The poll is also the timer: a timeout or an interrupted wait falls through to the look,
      // and a signal wakes it at once.
      if (::poll(&p, 1, static_cast<int>(kSocketKeeperPeriod.count())) > 0) {
        (void)held->drain();
        write_stderr_line("DAEMON_SIGTERM: stopping as `kyt daemon stop` does");
        stop();
        return;
      }
      for (const std::string& line : mend_reachability(home, run_dir, probe_name)) write_stderr_line(line);
    }
  });
  keeper.detach();
  return true;
}

}  // namespace kyt::daemon
