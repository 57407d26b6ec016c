#include "kyt-shell/shell_waker.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>

#include "kyt-delivery/shell_delivery.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/same_file.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-runtime/command_template.h"
#include "kyt-shell/link_token.h"
#include "kyt-shell/shell_files.h"
#include "kyt-shell/shell_host.h"
#include "kyt-shell/shell_wake.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/home_door.h"
#include "kyt-store/perch_tree.h"
#include "kyt-store/shell_info_store.h"

namespace kyt::shell {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kSweepPeriod = 5000ms;
constexpr auto kStopSlice = 100ms;
constexpr auto kCancelSlice = 50ms;
// How often a waiting waker reads its shell's record: a teardown from
// another process ends the waker within this.
constexpr int kRecordCheckSlices = 20;
// How long the pass waits for the broker to take one pending row: a shell
// whose program does not read holds up the pass no longer than this.
constexpr auto kStdinDeliveryWait = 5000ms;

void sleep_unless(const std::atomic<bool>& flag, std::chrono::milliseconds total, std::chrono::milliseconds slice) {
  const auto deadline = std::chrono::steady_clock::now() + total;
  while (!flag.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(slice, deadline - now));
  }
}

bool is_offline(const std::optional<store::ShellInfo>& info) { return info && info->status == "offline"; }

void join_quietly(std::thread& t) {
  if (t.joinable()) t.join();
}

// Whether the shell in `folder` still wants a waker: its record reads and
// says offline. A teardown (from any process) removes the record or flips
// it, which is the waker's cancel from outside the brain.
bool still_offline(const fs::path& folder) { return is_offline(store::ShellInfo::read(folder)); }

bool current_instance(const WakerJob& job) { return !job.instance || job.instance->current(); }

// Whether the waker of `job` still serves a shell: its instance is the one
// in the folder (looked at every slice) and, on every kRecordCheckSlices-th
// slice, its record still says offline.
bool still_serves(const WakerJob& job, const fs::path& folder, int slice) {
  if (!current_instance(job)) return false;
  return slice % kRecordCheckSlices != 0 || still_offline(folder);
}

// Waits out `total` unless the waker is cancelled or no longer serves its
// shell; false when it ended early for that.
bool pause_while_serving(const WakerJob& job, const fs::path& folder, std::chrono::milliseconds total) {
  const auto deadline = std::chrono::steady_clock::now() + total;
  for (int slice = 1; !job.cancel->load(); ++slice) {
    if (!still_serves(job, folder, slice)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kCancelSlice, deadline - now));
  }
  return false;
}

// Waits for the watcher to end. When the cancel is set or the shell
// instance goes (seen within 50 ms), or the shell stops being offline
// (seen within a second), the watcher's group is killed first and nullopt
// is returned: the waker ends.
std::optional<std::expected<platform::ChildExit, int>> wait_watcher(platform::ChildProcess& watcher,
                                                                    const fs::path& folder, const WakerJob& job) {
  for (int slice = 1;; ++slice) {
    if (job.cancel->load() || !still_serves(job, folder, slice)) {
      watcher.kill_group();
      (void)watcher.wait();
      return std::nullopt;
    }
    auto ended = watcher.try_wait();
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return **ended;
    if (watcher.exit_fd() >= 0) {
      pollfd p{watcher.exit_fd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(kCancelSlice.count()));
    } else {
      std::this_thread::sleep_for(kCancelSlice);
    }
  }
}

// Joins the cancelled wakers that have ended; the others wait for a later pass.
void join_ended(WakerTable& table) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(table.mutex);
    for (auto it = table.ending.begin(); it != table.ending.end();) {
      if (!it->finished->load()) {
        ++it;
        continue;
      }
      ended.push_back(std::move(it->thread));
      it = table.ending.erase(it);
    }
  }
  for (std::thread& t : ended) join_quietly(t);
}

}  // namespace

namespace {

// The shell folder at `folder` opened through the door; none when it is
// absent, a link, or cannot be opened.
platform::UniqueFd open_shell_folder(const fs::path& folder) {
  auto opened = store::open_home_folder(folder);
  if (!opened || !*opened) return platform::UniqueFd();
  return std::move(**opened);
}

}  // namespace

WakerInstance::WakerInstance(fs::path folder) : folder_(std::move(folder)), held_(open_shell_folder(folder_)) {}

bool WakerInstance::current() const {
  const platform::UniqueFd named_fd = open_shell_folder(folder_);
  struct stat held {};
  struct stat named {};
  if (!held_ || !named_fd || ::fstat(held_.get(), &held) != 0 || ::fstat(named_fd.get(), &named) != 0) return false;
  return platform::same_file(held, named);
}

std::uint64_t waker_backoff_ms(const WakerSettings& settings, std::uint32_t n) {
  const std::uint32_t shift = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 20);
  const std::uint64_t factor = std::uint64_t{1} << shift;
  const std::uint64_t product =
      settings.base_delay_ms > UINT64_MAX / factor ? UINT64_MAX : settings.base_delay_ms * factor;
  return std::min(settings.max_delay_ms, product);
}

WakerDeps real_waker_deps() {
  WakerDeps deps;
  deps.wake = [](const fs::path& root, std::string_view owner, std::string_view shell, std::string_view adapter_name,
                 const runtime::Shell& section) {
    return wake_shell(real_wake_context(), root, owner, shell, adapter_name, section);
  };
  deps.emit = daemon::write_stderr_line;
  deps.deliver_stdin = [](const fs::path& root, std::string_view owner,
                          std::string_view shell) -> std::expected<std::uint64_t, std::string> {
    // This runs in the daemon: its own broker, never a start of it.
    auto name = proto::broker_socket_name();
    if (!name) return std::unexpected(fmt::format("broker connect: {}", name.error().message()));
    auto typed = daemon::deliver_shell_spool(*name, root, owner, shell, kStdinDeliveryWait);
    if (!typed) return std::unexpected(typed.error().message());
    return *typed;
  };
  return deps;
}

WakerTable::~WakerTable() {
  for (auto& [key, handle] : handles) {
    if (handle.thread.joinable()) handle.thread.detach();
  }
  for (WakerHandle& handle : ending) {
    if (handle.thread.joinable()) handle.thread.detach();
  }
}

void run_shell_waker(const WakerJob& job) {
  const fs::path folder = store::shell_dir(job.root, job.owner, job.shell);
  if (job.words.empty()) {
    job.deps.emit(fmt::format("WAKER_EMPTY:{}/{}: empty wake_command", job.owner, job.shell));
    return;
  }
  std::uint32_t crashes = 0;
  for (;;) {
    // A shell torn down or relaunched meanwhile (by another process, which
    // cannot reach this cancel) wants no watcher any more, nor does another
    // shell spawned since at the same slot.
    if (job.cancel->load() || !current_instance(job) || !still_offline(folder)) return;
    platform::SpawnSpec plan;
    plan.program = job.words.front();
    plan.args.assign(job.words.begin() + 1, job.words.end());
    auto watcher = platform::ChildProcess::spawn(plan);
    if (!watcher) {
      job.deps.emit(fmt::format("WAKER_SPAWN_FAIL:{}/{}: {} (giving up)", job.owner, job.shell,
                                std::error_code(watcher.error().err, std::generic_category()).message()));
      (void)platform::replace_file(folder / kWakerGaveUpFile, "", 0600);
      return;
    }
    if (current_instance(job))
      (void)write_pid_file(folder, kWakerPidFile, static_cast<std::uint32_t>(watcher->pid()));
    // A teardown that came before waker.pid was written could not find the
    // watcher (and its folder may be gone, the pid file with it): end it here.
    const auto exit = wait_watcher(*watcher, folder, job);
    // The files of the folder are another instance's once it was made again.
    if (!current_instance(job)) return;
    remove_shell_file(folder, kWakerPidFile);
    if (!exit || job.cancel->load()) return;
    if (*exit && (*exit)->code == kWakeExitCode) {
      auto woke = job.deps.wake(job.root, job.owner, job.shell, job.adapter_name, job.section);
      if (woke) {
        job.deps.emit(fmt::format("SHELL_WAKE:{}/{}: {}", job.owner, job.shell, *woke));
      } else {
        job.deps.emit(fmt::format("SHELL_WAKE_FAIL:{}/{}: {}", job.owner, job.shell, woke.error().message()));
      }
      return;
    }
    ++crashes;
    if (crashes >= job.settings.max_attempts) {
      if (!current_instance(job)) return;
      job.deps.emit(fmt::format(
          "WAKER_GAVE_UP:{}/{}: {} consecutive crash-exits (cleared by the next relink/launch)", job.owner, job.shell,
          crashes));
      (void)platform::replace_file(folder / kWakerGaveUpFile, "", 0600);
      return;
    }
    if (!pause_while_serving(job, folder, std::chrono::milliseconds(waker_backoff_ms(job.settings, crashes)))) return;
  }
}

void sweep_wakers(const fs::path& root, const std::vector<runtime::LoadedAdapter>& adapters,
                  const fs::path& adapters_dir, WakerTable& table, const WakerSettings& settings,
                  const WakerDeps& deps) {
  // Forget ended wakers; cancel those whose shell is no longer offline.
  // A cancelled waker is joined by a later pass once it has ended, so that
  // one busy waker never holds up the others.
  join_ended(table);
  std::vector<std::pair<WakerTable::Key, std::shared_ptr<const WakerInstance>>> keys;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(table.mutex);
    for (auto it = table.handles.begin(); it != table.handles.end();) {
      if (it->second.finished->load()) {
        ended.push_back(std::move(it->second.thread));
        it = table.handles.erase(it);
      } else {
        keys.emplace_back(it->first, it->second.instance);
        ++it;
      }
    }
  }
  for (std::thread& t : ended) join_quietly(t);
  for (const auto& [key, instance] : keys) {
    const fs::path folder = store::shell_dir(root, key.first, key.second);
    // A shell spawned again at the slot is another instance: the waker of
    // the one that went is cancelled, and its watcher is its own to end.
    const bool same = !instance || instance->current();
    if (same && still_offline(folder)) continue;
    WakerHandle handle;
    {
      std::lock_guard lock(table.mutex);
      auto it = table.handles.find(key);
      if (it == table.handles.end()) continue;
      handle = std::move(it->second);
      table.handles.erase(it);
    }
    handle.cancel->store(true);
    if (same) stop_waker_process(folder);
    std::lock_guard lock(table.mutex);
    table.ending.push_back(std::move(handle));
  }

  // Only shells found are woken: one in a folder that cannot be read waits
  // for the next pass.
  for (const std::string& owner : store::list_perch_names(root).value_or(std::vector<std::string>{})) {
    for (const auto& [name, info] : store::list_shells(root, owner).value_or(std::vector<store::ShellInstance>{})) {
      if (info.status != "offline") continue;
      const WakerTable::Key key{owner, name};
      std::thread finished_thread;
      {
        std::lock_guard lock(table.mutex);
        auto it = table.handles.find(key);
        if (it != table.handles.end()) {
          if (!it->second.finished->load()) continue;
          finished_thread = std::move(it->second.thread);
          table.handles.erase(it);
        }
      }
      join_quietly(finished_thread);
      const std::optional<runtime::Shell> section = shell_section_of(adapters, adapters_dir, info.adapter_name);
      if (!section || !section->wake_command) continue;
      const fs::path folder = store::shell_dir(root, owner, name);
      if (store::home_file_there(folder / kWakerGaveUpFile)) continue;
      stop_waker_process(folder);
      runtime::SubstitutionMap keys_map{
          {"id", name}, {"adapter_name", info.adapter_name}, {"link_token", mint_link_token()}};
      auto words = runtime::expand_command_template(*section->wake_command, keys_map);
      if (!words || words->empty()) {
        deps.emit(fmt::format("WAKER_TEMPLATE:{}/{}: {}", owner, name,
                              words ? std::string("empty wake_command") : words.error().to_string()));
        continue;
      }
      WakerJob job{*section, root, owner, name, std::move(*words), info.adapter_name,
                   std::make_shared<std::atomic<bool>>(false), settings, deps,
                   std::make_shared<const WakerInstance>(folder)};
      auto finished = std::make_shared<std::atomic<bool>>(false);
      WakerHandle handle{job.cancel, finished, job.instance, {}};
      try {
        handle.thread = std::thread([job = std::move(job), finished] {
          run_shell_waker(job);
          finished->store(true);
        });
      } catch (const std::system_error&) {
        continue;  // no thread now; the next pass tries again
      }
      std::thread replaced;
      {
        std::lock_guard lock(table.mutex);
        auto& slot = table.handles[key];
        replaced = std::move(slot.thread);
        slot = std::move(handle);
      }
      if (replaced.joinable()) replaced.detach();
    }
  }
}

void run_waker_sweeps(const std::atomic<bool>& stop, const WakerDeps& deps) {
  WakerTable table;
  StdinSweepMemory stdin_memory;
  const WakerSettings settings;
  while (!stop.load()) {
    const fs::path root = store::ulkery_dir();
    const fs::path adapters_dir = store::adapters_dir();
    // Adapters that cannot be read are not taken for none: the sweep waits
    // for the next round.
    if (const auto adapters = runtime::load_registered_adapters(adapters_dir)) {
      sweep_wakers(root, *adapters, adapters_dir, table, settings, deps);
      if (deps.deliver_stdin)
        sweep_stdin_spools(root, *adapters, adapters_dir, deps.deliver_stdin, deps.emit, stdin_memory);
    }
    sleep_unless(stop, kSweepPeriod, kStopSlice);
  }
}

void start_shell_waker() {
  static std::atomic<bool> stop{false};
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread([] { run_waker_sweeps(stop); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this brain runs without a waker.
    }
  });
}

}  // namespace kyt::shell
