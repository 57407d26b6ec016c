#pragma once
// The shell waker of the brain: every 5 seconds a sweep looks at every
// offline shell of every perch and keeps one waker thread per shell whose
// adapter declares a wake_command. The waker runs that command (the
// watcher); exit code 86 asks for a wake, any other end is a crash-exit,
// retried with doubling pauses until max_attempts, then given up with
// waker.gaveup until the shell's next launch.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kyt-platform/unique_fd.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/manifest.h"
#include "kyt-shell/shell_link_error.h"
#include "kyt-shell/stdin_spool_sweep.h"

namespace kyt::shell {

inline constexpr int kWakeExitCode = 86;

struct WakerSettings {
  std::uint64_t base_delay_ms = 1000;
  std::uint64_t max_delay_ms = 60000;
  std::uint32_t max_attempts = 6;
};

// The pause after the n-th consecutive crash-exit (n >= 1):
// min(max_delay, base × 2^min(n − 1, 20)), saturating.
std::uint64_t waker_backoff_ms(const WakerSettings& settings, std::uint32_t n);

// What the wakers reach outside themselves; tests replace them.
struct WakerDeps {
  // The wake action: the success or failure text.
  std::function<std::expected<std::string, ShellLinkError>(const std::filesystem::path& root, std::string_view owner,
                                                        std::string_view shell, std::string_view adapter_name,
                                                        const runtime::Shell& section)>
      wake;
  // Writes one line (no line end) on standard error.
  std::function<void(std::string_view line)> emit;
  // Types a stdin shell's pending spool into its session; unset: the
  // sweeps leave those spools alone.
  StdinDeliver deliver_stdin;
};

// wake_shell with the real context, lines on standard error.
WakerDeps real_waker_deps();

// The shell instance a waker was started for: its folder, held open. A
// teardown removes the folder and a spawn at the same slot makes another
// one under the same name; while this one is held its inode stays taken,
// so the new folder is never mistaken for it.
class WakerInstance {
 public:
  // Holds `folder` (a folder, not a link to one) as it is now.
  explicit WakerInstance(std::filesystem::path folder);
  // True while the name of the folder still names the folder held.
  bool current() const;

 private:
  std::filesystem::path folder_;
  platform::UniqueFd held_;
};

// One waker thread: its cancel flag, whether it has ended, the shell
// instance it serves, and the thread.
struct WakerHandle {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<const WakerInstance> instance;
  std::thread thread;
};

// (owner, shell) -> its waker, and the cancelled wakers not yet ended; used
// by the sweep thread alone.
class WakerTable {
 public:
  WakerTable() = default;
  WakerTable(const WakerTable&) = delete;
  WakerTable& operator=(const WakerTable&) = delete;
  // Wakers still running are left to end by themselves.
  ~WakerTable();

  using Key = std::pair<std::string, std::string>;
  std::mutex mutex;
  std::map<Key, WakerHandle> handles;
  // Cancelled wakers, joined by a later pass once they have ended: a waker
  // busy in its wake action holds up no pass.
  std::vector<WakerHandle> ending;
};

// One pass over the perches of `root`; reports through `deps.emit` only.
void sweep_wakers(const std::filesystem::path& root, const std::vector<runtime::LoadedAdapter>& adapters,
                  const std::filesystem::path& adapters_dir, WakerTable& table, const WakerSettings& settings,
                  const WakerDeps& deps);

// What one waker thread runs with.
struct WakerJob {
  runtime::Shell section;
  std::filesystem::path root;
  std::string owner;
  std::string shell;
  std::vector<std::string> words;
  std::string adapter_name;
  std::shared_ptr<std::atomic<bool>> cancel;
  WakerSettings settings;
  WakerDeps deps;
  // The instance it was started for; none: whatever holds the folder.
  std::shared_ptr<const WakerInstance> instance;
};

// The body of one waker thread. It ends, its watcher killed, as soon as
// its cancel is set, its shell instance is gone (torn down, also when
// spawned again at the same slot), or the shell's record is no longer
// offline (relaunched): no watcher outlives its shell's offline spell,
// also while the waker waits out a pause.
void run_shell_waker(const WakerJob& job);

// The sweep thread's body: a pass every 5 s over this data home until `stop`
// is set (seen within 100 ms); each pass also types the pending spools of
// stdin shells (sweep_stdin_spools) when `deps.deliver_stdin` is set.
void run_waker_sweeps(const std::atomic<bool>& stop, const WakerDeps& deps = real_waker_deps());

// Starts the sweep thread of this brain process (once).
void start_shell_waker();

}  // namespace kyt::shell
