#include "kyt-brain/sync_task.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyt-brain/context_sync.h"
#include "kyt-brain/git_lock_sweep.h"
#include "kyt-brain/sync_serve_failures.h"
#include "kyt-context/damaged_refs.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-store/nudge_files.h"

namespace kyt::brain {

namespace {

// The most of a failed pull's text the daemon log gets.
constexpr std::size_t kPullFailureBytes = 600;

}  // namespace

std::vector<std::string> wanted_sync_refs(const std::vector<std::string>& local_branches,
                                          const std::optional<proto::SubnetRegistry>& registry,
                                          const SyncVisibility& visibility, std::string_view node) {
  std::vector<std::string> wanted;
  for (const std::string& branch : local_branches)
    if (visibility.allows(branch, node)) wanted.push_back(branch);
  if (registry) {
    for (const auto& [id, rows] : registry->by_id) {
      std::string ref = "a-" + id;
      if (std::ranges::find(wanted, ref) != wanted.end() || !visibility.allows(ref, node)) continue;
      wanted.push_back(std::move(ref));
    }
  }
  return wanted;
}

void report_pull_failures(std::string_view node, const SyncPullResult& pulled, std::set<std::string>& told,
                          const std::function<void(std::string_view line)>& emit) {
  for (const context::SyncMergeReport& outcome : pulled.outcomes) told.erase(outcome.branch);
  for (const context::BranchFailure& failure : pulled.failed) {
    if (failure.timed_out) {
      // Every pull would fail the same way until the tree is made smaller:
      // said once, with what to do, until the branch merges again.
      if (!told.insert(failure.branch).second) continue;
      emit(fmt::format("SYNC_TREE_TOO_SLOW:{}:{}: {}", node, failure.branch,
                       one_line_excerpt(failure.text, kPullFailureBytes)));
      continue;
    }
    emit(fmt::format("PUMP_PEER_FAIL:{}:{}: {}", node, failure.branch,
                     one_line_excerpt(failure.text, kPullFailureBytes)));
  }
}

SyncTask::SyncTask(std::filesystem::path context_root, std::filesystem::path scratch, std::filesystem::path nudge,
                   std::chrono::milliseconds period, std::shared_ptr<daemon::RegistryHost> host, Emit emit)
    : context_root_(std::move(context_root)),
      scratch_(std::move(scratch)),
      nudge_(std::move(nudge)),
      period_(period),
      host_(std::move(host)),
      emit_(std::move(emit)) {}

bool SyncTask::take_nudge() { return store::remove_file_ok(nudge_); }

PumpResult SyncTask::exchange(const PumpCtx& ctx, std::string_view subnet, std::string_view node,
                              const PumpView& view) {
  auto store = context::ContextStore::open(context_root_);
  if (!store) return std::unexpected(pump_failure(store.error().message()));
  // A lock a killed git left would fail this pull's fetch and merges.
  sweep_dead_git_locks(*store, emit_);
  // A damaged ref stops git's listing and every fetch, whatever branch they
  // are about: it goes, and its branch is made again as a deleted one is.
  if (auto removed = context::remove_damaged_refs(*store); !removed)
    return std::unexpected(pump_failure(one_line_excerpt(removed.error().message(), kPullFailureBytes)));
  auto branches = context::git_list_branches(*store);
  if (!branches) return std::unexpected(pump_failure(branches.error().message()));
  const std::vector<std::string> wanted =
      wanted_sync_refs(*branches, host_ ? host_->subnet_snapshot(subnet) : std::nullopt, view.sync, node);
  if (wanted.empty()) return {};
  if (ctx.client == nullptr || ctx.ops == nullptr) return std::unexpected(pump_failure("no broker connection"));
  auto op = next_pump_op(ctx);
  if (!op) return std::unexpected(op.error());
  auto pulled = pull_sync(*ctx.client, ctx.conn_id, wanted, *op, proto::Minter::Pump, *store, scratch_);
  // One line on the daemon log, however many lines git wrote.
  if (!pulled) return std::unexpected(pump_failure(one_line_excerpt(pulled.error(), kPullFailureBytes)));
  report_sync_conflicts(node, pulled->outcomes, emit_);
  std::lock_guard lock(told_mutex_);
  report_pull_failures(node, *pulled, told_too_slow_, emit_);
  return {};
}

}  // namespace kyt::brain
