#pragma once
// Side threads of short-lived commands: the firewall rule check, the parent
// watchdog of a listening endpoint, the progress ticker of a join search and
// the per-node workers of the subnet status probes. Each takes its clock,
// sleep and output as parameters so tests need no real waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyt::remote {

// A warning for the daemon-offline banner and the subnet status view when
// inbound traffic to the daemon may be blocked by the host firewall. This
// platform has no firewall rule store the daemon depends on: always nothing.
std::optional<std::string> firewall_rule_hint();

struct WatchdogDeps {
  // Whether the parent is still the process that started the listener.
  std::function<bool()> parent_alive;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view line)> emit;  // one line on standard error
  std::function<void(int code)> exit_process;
};

// True while `pid` runs and, when `started` (its start time in clock ticks
// after boot) is known, is still the process that started then.
bool parent_still_alive(std::uint32_t pid, std::optional<std::uint64_t> started);

// The real pieces for `parent_pid`: its start time is read now, so a later
// process that reuses the id does not count as the parent.
WatchdogDeps default_watchdog_deps(std::uint32_t parent_pid);

// Checks every 2 s (the first check 2 s after the start) whether the parent
// lives; once it is gone, prints the LISTEN_ORPHAN_EXIT line and ends the
// process with exit code 3. Returns only when `exit_process` does.
void listen_parent_watchdog(const std::string& endpoint_id, std::uint32_t parent_pid, const WatchdogDeps& deps);

struct TickerDeps {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view line)> emit;
};
TickerDeps default_ticker_deps();

// Every 12 sleeps of 250 ms, unless `done` was set, prints
// "  …still searching (<s>s elapsed, ~75s deadline) — Ctrl-C to stop";
// returns once `done` is seen.
void join_search_ticker(const std::shared_ptr<std::atomic<bool>>& done, const TickerDeps& deps);

// Runs `probe` on a thread of its own and waits for it at most `ceiling`;
// `default_answer` when the ceiling passes first. A late probe finishes on
// its own and its answer is dropped.
bool probe_node_within(std::function<bool()> probe, std::chrono::nanoseconds ceiling, bool default_answer);

struct ProbeNode {
  std::string id;
  std::string label;
  std::string subnet;  // the subnet the node is asked about
};

// What the probe workers of one status view share.
struct ProbeContext {
  // Whether the node serves the subnet being viewed; run under the ceiling.
  std::function<bool(const ProbeNode&)> probe;
};

inline constexpr std::size_t kProbeBatch = 16;
inline constexpr std::chrono::nanoseconds kProbeCeiling{2'500'000'000};

// One thread per node of `batch`, each answering probe_node_within with the
// default false; appends (first_position + index, the thread's answer) per
// node in batch order. Each thread holds its own copy of the node and one
// reference on the context.
void spawn_probe_batch(const std::vector<ProbeNode>& batch, const std::shared_ptr<ProbeContext>& context,
                       std::chrono::nanoseconds ceiling, std::size_t first_position,
                       std::vector<std::pair<std::size_t, std::future<bool>>>& out);

}  // namespace kyt::remote
