#pragma once
// A work tree is checked out aside and moved into place whole: git's
// checkout overwrites whatever is written into its folder meanwhile (a
// harness starting on a machine that has just received the agent's branch
// writes there at once). The aside folder lies beside the work tree's
// parent, at the same depth (<root>/.agents-arriving/<id> for
// <root>/agents/<id>), so the links git writes stay valid once moved.
#include <filesystem>
#include <string>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

// The folder the work tree `worktree` is checked out in before it moves.
fs::path arriving_worktree(const fs::path& worktree);

// Removes what an earlier check-out left at `aside` (cut off with its
// process): its registration and its folder. Under the work-tree lock.
ContextResult<void> clear_arriving(const ContextStore& store, const fs::path& aside);

// Moves the work tree checked out at `aside` into `worktree`: in one step
// when nothing is there; into a folder there entry by entry, each
// only where its path is free, so every file written there meanwhile stays
// as it was written (a change of this machine's own, for the next commit),
// and ".git" last. Where a file was written in place of the branch's
// folder, or a folder in place of its file, the branch's folder or the
// writer's folder stays and the other side's text becomes a conflict copy
// of that path (committed at once; the paths are added to `clashed` when
// given), so that no commit after removes either. A link or a file at
// `worktree` is refused. The work tree's registration is then pointed at
// the new place. Under the work-tree lock; `aside` is gone afterwards
// either way.
ContextResult<void> move_in_worktree(const ContextStore& store, const fs::path& aside, const fs::path& worktree,
                                     std::vector<std::string>* clashed = nullptr);

}  // namespace kyt::context
