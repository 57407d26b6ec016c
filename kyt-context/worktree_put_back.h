#pragma once
// A branch's work tree folder that is not the one the store set up (see
// worktree_identity.h): moved away and put back after the store checked the
// branch out again, or restored from a backup. Its files are of some
// earlier state while its index names the tip, so a commit of it would
// record every text the tip added since as removed and every change as
// reverted, and the other machines would take that in. Such a folder is
// first brought to the tip as a left-over tree is (worktree_tip_takeover.h):
// what stays of it afterwards is this machine's own change.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

// How the folder came to hold an earlier state.
enum class PutBackKind {
  Replaced,  // another folder than the one set up (moved away and put back, or restored in its place)
  Restored,  // the folder set up, its files restored from a backup (worktree_restore.h)
  Unset,     // a folder without ".git" (a restore cut short by a check-out), the branch checked out in it again
};

struct PutBackTree {
  PutBackKind kind = PutBackKind::Replaced;
  std::vector<std::string> taken;      // files written as the tip has them, or removed as it removed them
  std::vector<std::string> conflicts;  // files whose local text went into a conflict copy

  bool operator==(const PutBackTree&) const = default;
};

// When the folder set up is looked into for files restored in place.
enum class RestoreCheck {
  // Every time: where git reads the whole tree anyway (a commit, a merge).
  Always,
  // Only when the folder's change time moved since its files were last
  // looked at (worktree_identity.h), so a tree left alone costs no git run.
  WhenFolderChanged,
};

// Brings `worktree`, the registered work tree of `branch`, to the branch's
// tip when it is not the folder the store set up for it, or is that folder
// with files restored in it (as `check` says), then records it as that
// folder: the index is set to the tip, conflict copies committed as
// record_conflicts does, and what stays of the local side left for the
// next commit. None when the folder is the one set up and holds no
// restored files (or is the first one the store sees for a branch set up
// by an older release). A failure before the index is set puts the files
// back. Under the work tree's lock.
ContextResult<std::optional<PutBackTree>> settle_put_back_tree(const ContextStore& store, std::string_view branch,
                                                               const fs::path& worktree,
                                                               RestoreCheck check = RestoreCheck::Always);

// Brings `worktree` to the branch's tip as settle_put_back_tree does a
// folder put back, whatever its record says, and records it; the settled
// tree is told as `kind`. None when the branch has no tip.
// Files of `keep_beside` keep their earlier text in a conflict copy.
ContextResult<std::optional<PutBackTree>> bring_tree_to_tip(const ContextStore& store, std::string_view branch,
                                                            const fs::path& worktree, PutBackKind kind,
                                                            const std::set<std::string>& keep_beside = {});

// Stages the whole work tree of `branch` as stage_worktree does. Files
// restored from an earlier state after the caller looked at the tree and
// before the stage took them in (restored_while_staging) have the tree
// brought to the tip, told as Restored, and staged again.
ContextResult<std::optional<PutBackTree>> stage_heeding_restores(const ContextStore& store, std::string_view branch,
                                                                 const fs::path& worktree, bool with_removals,
                                                                 std::vector<std::string>* left_out = nullptr);

// Whether the work tree of `branch` may need settling, told by the file
// system alone (no git run): its folder gone after one was set up, without
// ".git", unregistered, not the one set up, or changed since its files were
// last looked at. A folder refused for the branch (a link, another tree)
// is not: the merge names it.
bool tree_wants_settling(const ContextStore& store, std::string_view branch);

// "the work tree folder <path> is not the one checked out for the branch
// (moved away and put back, or restored): brought to the branch's tip, <n>
// file(s) taken from it, <k> local text(s) kept in conflict copies"; what
// stays of the folder's own files is a change of this machine, for its next
// commit. A folder restored in place "holds files restored from an earlier
// state (older than git's record of them)", and one without ".git" "had no
// .git (a restore or move cut short): the branch checked out in it again",
// in place of the first words.
std::string put_back_text(const fs::path& worktree, const PutBackTree& settled);

}  // namespace kyt::context
