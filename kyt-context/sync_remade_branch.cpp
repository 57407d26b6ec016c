#include "kyt-context/sync_remade_branch.h"

#include <fmt/format.h>

#include "kyt-context/context_conflicts.h"
#include "kyt-context/sync_worktree_files.h"
#include "kyt-context/worktree_tip_takeover.h"

namespace kyt::context {

ContextResult<SyncMergeReport> remake_branch(const ContextStore& store, std::string_view branch,
                                             const fs::path& worktree, std::string_view fetched,
                                             std::span<const TreeEntry> entries) {
  SyncMergeReport report;
  report.branch = std::string(branch);
  report.created = true;
  report.remade = true;

  auto planned = plan_tip_takeover(store, worktree, fetched, entries);
  if (!planned) return std::unexpected(planned.error());
  for (const TreeEntry& e : entries) report.applied.push_back(e.path);
  report.conflicts = planned->conflicts;
  const std::vector<std::pair<std::string, std::string>>& copies = planned->copies;
  auto applied = apply_tip_takeover(worktree, *planned);
  if (!applied) return std::unexpected(applied.error());
  const std::vector<HeldFile>& held = *applied;
  const auto put_back = [&](const ContextError& error) { return put_back_after(worktree, held, error); };
  // The index first (HEAD names no commit yet): a branch made only once
  // its work tree is sound is never left over a stale one.
  if (auto index = git_strict({"read-tree", "--end-of-options", std::string(fetched)}, worktree); !index)
    return std::unexpected(put_back(index.error()));
  if (auto made = git_create_branch(store, branch, fetched); !made) return std::unexpected(put_back(made.error()));

  // The copies in a commit that names the file each was made for, as every
  // conflict copy is recorded: a name alone cannot tell that file from
  // another whose name flattens alike. Copies whose commit fails stay in
  // the work tree, a change for the next commit to take in.
  bool committed = false;
  if (!copies.empty()) {
    std::vector<std::string> added;
    for (const auto& [path, name] : copies) added.push_back(".conflicts/" + name);
    auto recorded = git_commit_paths(worktree, added, conflict_commit_message(copies));
    if (!recorded) return std::unexpected(recorded.error());
    committed = recorded->has_value();
  }
  const std::vector<std::string> everything;
  auto kept = git_commit_paths(
      worktree, everything, fmt::format("local files kept: {} made again at {}", branch, fetched.substr(0, 8)));
  if (!kept) return std::unexpected(kept.error());
  if (*kept || committed) {
    auto changed = git_strict({"diff", "--name-only", "-z", "--no-renames", std::string(fetched), "HEAD"}, worktree);
    if (!changed) return std::unexpected(changed.error());
    std::string_view names = changed->stdout_bytes;
    while (!names.empty()) report.kept.emplace_back(take_nul_field(names));
  }
  return report;
}

}  // namespace kyt::context
