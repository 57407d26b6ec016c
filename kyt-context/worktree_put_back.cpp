/*
 * Detects a branch's work tree whose files are older than its index claims, and moves that tree to
 * the branch tip before a commit can record the old texts as changes. settle_put_back_tree judges
 * a folder by its recorded identity first and by signs of restored files second, while
 * stage_heeding_restores looks again once staging is done. Both hand a stale tree to
 * bring_tree_to_tip, which plans, applies, resets the index, commits conflict copies and records
 * the folder, in that order. The folder record kept for the branch is the shared state:
 * tree_wants_settling reads it without changing it, and a successful settling renews it.
 */
#include "kyt-context/worktree_put_back.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-context/context_conflicts.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/worktree_folder.h"
#include "kyt-context/worktree_identity.h"
#include "kyt-context/worktree_restore.h"
#include "kyt-context/worktree_staging.h"
#include "kyt-context/worktree_tip_takeover.h"

namespace kyt::context {

ContextResult<std::optional<PutBackTree>> bring_tree_to_tip(const ContextStore& store, std::string_view branch,
                                                            const fs::path& worktree, PutBackKind kind,
                                                            const std::set<std::string>& keep_beside) {
  auto tip = git_branch_tip(store, branch);
  if (!tip) return std::unexpected(tip.error());
  // With no tip there is nothing to compare against, so the folder is only recorded and its files
  // stay untouched.
  if (!*tip) {
    if (auto r = record_folder(store, branch, worktree); !r) return std::unexpected(r.error());
    return std::optional<PutBackTree>();
  }
  auto entries = git_list_tree_entries(store, **tip);
  if (!entries) return std::unexpected(entries.error());
  // Only blobs have a text to put in a file; a submodule link, listed as a commit, would have
  // none.
  std::erase_if(*entries, [](const TreeEntry& e) { return e.type != "blob"; });
  auto plan = plan_tip_takeover(store, worktree, **tip, *entries, keep_beside);
  if (!plan) return std::unexpected(plan.error());
  auto applied = apply_tip_takeover(worktree, *plan);
  if (!applied) return std::unexpected(applied.error());
  // A reset without a commit argument moves the index to HEAD and leaves the files alone, so what
  // still differs shows up as a local change. This is the last step whose failure undoes the
  // applied plan; later failures return with the files already at the tip.
  if (auto index = git_strict({"reset", "-q"}, worktree); !index)
    return std::unexpected(put_back_after(worktree, *applied, index.error()));
  if (!plan->copies.empty()) {
    std::vector<std::string> added;
    for (const auto& [path, name] : plan->copies) added.push_back(".conflicts/" + name);
    // Only the copies' paths are named, which keeps the remaining local differences out of this
    // commit.
    if (auto recorded_copies = git_commit_paths(worktree, added, conflict_commit_message(plan->copies));
        !recorded_copies)
      return std::unexpected(recorded_copies.error());
  }
  // Recording comes last: an error before it leaves the old record, so a replaced folder still
  // mismatches and is brought to the tip on the next call.
  if (auto r = record_folder(store, branch, worktree); !r) return std::unexpected(r.error());
  PutBackTree settled{.kind = kind};
  // The plan's writes include the new conflict copies, which hold local text and so are not
  // counted as taken. With a copy named "x", ".conflicts/x" is skipped, but a ".conflicts/y"
  // written from the tip is listed.
  for (const auto& [path, text] : plan->writes)
    if (!path.starts_with(".conflicts/") || !std::ranges::any_of(plan->copies, [&](const auto& c) {
          return path == ".conflicts/" + c.second;
        }))
      settled.taken.push_back(path);
  // Removals count as taken too: two files written and one removed give three.
  settled.taken.insert(settled.taken.end(), plan->removals.begin(), plan->removals.end());
  std::ranges::sort(settled.taken);
  settled.conflicts = std::move(plan->conflicts);
  return std::optional<PutBackTree>(std::move(settled));
}

ContextResult<std::optional<PutBackTree>> settle_put_back_tree(const ContextStore& store, std::string_view branch,
                                                               const fs::path& worktree, RestoreCheck check) {
  // Read before the folder is looked into: a change made while it is
  // looked at moves it again, and is looked at next time.
  const std::optional<std::uint64_t> change = folder_change_ns(worktree);
  auto folder = folder_identity(worktree);
  if (!folder) return std::unexpected(folder.error());
  const std::optional<FolderIdentity> recorded = recorded_folder(store, branch);
  if (!recorded) {
    if (auto r = record_folder(store, branch, worktree); !r) return std::unexpected(r.error());
    return std::optional<PutBackTree>();
  }
  if (*recorded != *folder) return bring_tree_to_tip(store, branch, worktree, PutBackKind::Replaced);
  // An unreadable change time never counts as unchanged; the tree is then looked into in full.
  if (check == RestoreCheck::WhenFolderChanged && change && recorded_folder_change(store, branch) == change)
    return std::optional<PutBackTree>();
  auto restored = restored_in_place(store, branch, worktree);
  if (!restored) return std::unexpected(restored.error());
  // The outer test was for a failed check; this one asks the finding itself whether it saw a
  // restore.
  if (*restored) return bring_tree_to_tip(store, branch, worktree, PutBackKind::Restored, restored->over_elsewhere);
  // Stores the time read before the look, not the present one. If 100 was read and a write moved
  // it to 200 meanwhile, 100 is recorded and the next call sees a difference.
  if (change && recorded_folder_change(store, branch) != change)
    if (auto r = record_folder(store, branch, worktree, change); !r) return std::unexpected(r.error());
  return std::optional<PutBackTree>();
}

ContextResult<std::optional<PutBackTree>> stage_heeding_restores(const ContextStore& store, std::string_view branch,
                                                                 const fs::path& worktree, bool with_removals,
                                                                 std::vector<std::string>* left_out) {
  // Must be read before staging, which can rewrite the index and lose the time that restored files
  // are measured against.
  const std::optional<std::uint64_t> index_before = index_written_ns(worktree);
  if (auto staged = stage_worktree(worktree, with_removals, left_out); !staged) return std::unexpected(staged.error());
  if (!index_before) return std::optional<PutBackTree>();
  auto restored = restored_while_staging(store, branch, worktree, *index_before);
  if (!restored) return std::unexpected(restored.error());
  if (!*restored) return std::optional<PutBackTree>();
  auto settled = bring_tree_to_tip(store, branch, worktree, PutBackKind::Restored, restored->over_elsewhere);
  if (!settled) return std::unexpected(settled.error());
  // Bringing the tree to the tip reset the index, dropping what the first stage took in, so the
  // remaining local changes are staged again.
  if (auto staged = stage_worktree(worktree, with_removals, left_out); !staged) return std::unexpected(staged.error());
  return settled;
}

bool tree_wants_settling(const ContextStore& store, std::string_view branch) {
  const std::optional<fs::path> worktree = context_branch_worktree(store.root, branch);
  if (!worktree) return false;
  auto state = check_worktree_folder(store, branch, *worktree);
  if (!state) return false;
  switch (*state) {
    case WorktreeFolder::Absent:
      // A missing folder matters only if one was recorded before; otherwise it was never set up.
      return recorded_folder(store, branch).has_value();
    case WorktreeFolder::Unset:
    case WorktreeFolder::Unregistered:
      return true;
    case WorktreeFolder::Registered:
      break;
  }
  auto folder = folder_identity(*worktree);
  if (!folder) return false;
  const std::optional<FolderIdentity> recorded = recorded_folder(store, branch);
  // Without a record, settling would merely write one, so it is not asked for here.
  if (!recorded) return false;
  // Both times are optional: two missing ones compare equal, while one missing against one present
  // counts as a change.
  return *recorded != *folder || recorded_folder_change(store, branch) != folder_change_ns(*worktree);
}

std::string put_back_text(const fs::path& worktree, const PutBackTree& settled) {
  const std::string folder = proto::terminal_safe_line(worktree.string());
  std::string what;
  switch (settled.kind) {
    case PutBackKind::Replaced:
      what = fmt::format(
          "the work tree folder {} is not the one checked out for the branch (moved away and put back, or restored)",
          folder);
      break;
    case PutBackKind::Restored:
      what = fmt::format(
          "the work tree folder {} holds files restored from an earlier state (older than git's record of them)",
          folder);
      break;
    case PutBackKind::Unset:
      what = fmt::format(
          "the work tree folder {} had no .git (a restore or move cut short): the branch checked out in it again",
          folder);
      break;
  }
  return fmt::format(
      "{}: brought to the branch's tip, {} file(s) taken from it, {} local text(s) kept in conflict copies; what else "
      "differs is a change of this machine",
      what, settled.taken.size(), settled.conflicts.size());
}

}  // namespace kyt::context
