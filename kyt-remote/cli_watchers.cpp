/*
 * Holds the waiting loops and probe threads behind short-lived commands. The watchdog and the
 * ticker run on the caller's thread and reach clock, sleep, output and exit through their deps,
 * which the default_ functions fill with real ones. Probes use two threads per node: an async
 * worker that waits up to the ceiling, and a detached thread inside it that runs the probe and may
 * outlast it.
 */
#include "kyt-remote/cli_watchers.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kyt-ipc/stderr_line.h"
#include "kyt-platform/process_facts.h"

namespace kyt::remote {

namespace {

void real_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }


}  // namespace

std::optional<std::string> firewall_rule_hint() { return std::nullopt; }

bool parent_still_alive(std::uint32_t pid, std::optional<std::uint64_t> started) {
  const auto p = static_cast<platform::Pid>(pid);
  if (!platform::pid_alive(p)) return false;
  // A process that took the id over later is not the parent.
  return !started || platform::process_start_ticks(p) == started;
}

WatchdogDeps default_watchdog_deps(std::uint32_t parent_pid) {
  // Read once, outside the lambda: reading it at each check would compare the current process with
  // itself. If it cannot be read, the check falls back to the pid alone.
  const std::optional<std::uint64_t> started =
      platform::process_start_ticks(static_cast<platform::Pid>(parent_pid));
  WatchdogDeps deps;
  deps.parent_alive = [parent_pid, started] { return parent_still_alive(parent_pid, started); };
  deps.sleep = real_sleep;
  deps.emit = daemon::write_stderr_line;
  // Ends the process at once, without static destructors or atexit handlers.
  deps.exit_process = [](int code) { std::_Exit(code); };
  return deps;
}

void listen_parent_watchdog(const std::string& endpoint_id, std::uint32_t parent_pid, const WatchdogDeps& deps) {
  do {
    deps.sleep(std::chrono::seconds(2));
  } while (deps.parent_alive());
  deps.emit(fmt::format(
      "LISTEN_ORPHAN_EXIT:{}: parent pid {} is gone — exiting the orphaned listener so the perch flips OFFLINE "
      "(its recorded pid dies) and dead-owner rebind unblocks [REQ-HAZARD-LISTEN-ORPHAN]",
      endpoint_id, parent_pid));
  deps.exit_process(3);
}

TickerDeps default_ticker_deps() {
  return TickerDeps{[] { return std::chrono::steady_clock::now(); }, real_sleep, daemon::write_stderr_line};
}

void join_search_ticker(const std::shared_ptr<std::atomic<bool>>& done, const TickerDeps& deps) {
  const auto start = deps.now();
  for (;;) {
    // Twelve steps of 250 ms make up the 3 s between lines, so a finished search is noticed within
    // about one step instead of three seconds.
    for (int i = 0; i < 12; ++i) {
      if (done->load()) return;
      deps.sleep(std::chrono::milliseconds(250));
    }
    // Catches a flag set during the twelfth sleep, which would otherwise be followed by one more
    // line.
    if (done->load()) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(deps.now() - start).count();
    deps.emit(fmt::format("  …still searching ({}s elapsed, ~75s deadline) — Ctrl-C to stop", elapsed));
  }
}

bool probe_node_within(std::function<bool()> probe, std::chrono::nanoseconds ceiling, bool default_answer) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> answer;
  };
  // Shared ownership, because after a timeout the detached thread still writes its answer here
  // when this call has returned.
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, probe = std::move(probe)] {
      const bool answer = probe();
      std::lock_guard lock(shared->mutex);
      shared->answer = answer;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return default_answer;  // no thread to run the probe on
  }
  std::unique_lock lock(shared->mutex);
  // The predicate covers an answer stored before the wait began, as well as spurious wakeups.
  if (!shared->cv.wait_for(lock, ceiling, [&] { return shared->answer.has_value(); })) return default_answer;
  return *shared->answer;
}

void spawn_probe_batch(const std::vector<ProbeNode>& batch, const std::shared_ptr<ProbeContext>& context,
                       std::chrono::nanoseconds ceiling, std::size_t first_position,
                       std::vector<std::pair<std::size_t, std::future<bool>>>& out) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // The async policy forces a real thread; a deferred task would not start until get(). The node
    // is copied, so the batch may go away while the workers run.
    auto answer = std::async(std::launch::async, [context, node = batch[i], ceiling] {
      return probe_node_within([context, node] { return context->probe(node); }, ceiling, false);
    });
    out.emplace_back(first_position + i, std::move(answer));
  }
}

}  // namespace kyt::remote
