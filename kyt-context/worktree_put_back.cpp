#include "kyt-context/worktree_put_back.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-context/context_conflicts.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/worktree_identity.h"
#include "kyt-context/worktree_tip_takeover.h"

namespace kyt::context {

ContextResult<std::optional<PutBackTree>> settle_put_back_tree(const ContextStore& store, std::string_view branch,
                                                               const fs::path& worktree) {
  auto folder = folder_identity(worktree);
  if (!folder) return std::unexpected(folder.error());
  const std::optional<FolderIdentity> recorded = recorded_folder(store, branch);
  if (recorded == *folder) return std::optional<PutBackTree>();
  const auto record = [&]() -> ContextResult<std::optional<PutBackTree>> {
    if (auto r = record_folder(store, branch, worktree); !r) return std::unexpected(r.error());
    return std::optional<PutBackTree>();
  };
  if (!recorded) return record();
  auto tip = git_branch_tip(store, branch);
  if (!tip) return std::unexpected(tip.error());
  if (!*tip) return record();
  auto entries = git_list_tree_entries(store, **tip);
  if (!entries) return std::unexpected(entries.error());
  std::erase_if(*entries, [](const TreeEntry& e) { return e.type != "blob"; });
  auto plan = plan_tip_takeover(store, worktree, **tip, *entries);
  if (!plan) return std::unexpected(plan.error());
  auto applied = apply_tip_takeover(worktree, *plan);
  if (!applied) return std::unexpected(applied.error());
  if (auto index = git_strict({"reset", "-q"}, worktree); !index)
    return std::unexpected(put_back_after(worktree, *applied, index.error()));
  if (!plan->copies.empty()) {
    std::vector<std::string> added;
    for (const auto& [path, name] : plan->copies) added.push_back(".conflicts/" + name);
    if (auto recorded_copies = git_commit_paths(worktree, added, conflict_commit_message(plan->copies));
        !recorded_copies)
      return std::unexpected(recorded_copies.error());
  }
  if (auto r = record_folder(store, branch, worktree); !r) return std::unexpected(r.error());
  PutBackTree settled;
  for (const auto& [path, text] : plan->writes)
    if (!path.starts_with(".conflicts/") || !std::ranges::any_of(plan->copies, [&](const auto& c) {
          return path == ".conflicts/" + c.second;
        }))
      settled.taken.push_back(path);
  settled.taken.insert(settled.taken.end(), plan->removals.begin(), plan->removals.end());
  std::ranges::sort(settled.taken);
  settled.conflicts = std::move(plan->conflicts);
  return std::optional<PutBackTree>(std::move(settled));
}

std::string put_back_text(const fs::path& worktree, const PutBackTree& settled) {
  return fmt::format(
      "the work tree folder {} is not the one checked out for the branch (moved away and put back, or restored): "
      "brought to the branch's tip, {} file(s) taken from it, {} local text(s) kept in conflict copies; what else "
      "differs is a change of this machine",
      proto::terminal_safe_line(worktree.string()), settled.taken.size(), settled.conflicts.size());
}

}  // namespace kyt::context
