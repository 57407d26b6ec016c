#pragma once
// What stands at a context branch's work-tree path, judged before anything
// is written there or git is run in it. Only the real folder the store set
// up for that branch is a work tree to use: a symbolic link (to another
// agent's tree, or anywhere), a file, a folder holding another work tree
// or a repository of its own would have the branch's merges and commits
// land elsewhere, so the branch is refused while that stands there, and
// nothing of it (its registration included) is touched.
#include <filesystem>
#include <optional>
#include <string_view>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

enum class WorktreeFolder {
  Absent,      // nothing at the path (nor at a folder above it, up to the store root)
  Unset,       // a plain folder without ".git"
  Registered,  // the folder the store registered for the branch
  // A folder whose ".git" names a registration under the seed's
  // "worktrees" that is gone (dropped by hand or by an older release), and
  // no other registration names the folder, or one still naming the aside
  // folder it was checked out in (see worktree_arrival.h): its files are
  // the branch's.
  Unregistered,
};

// Judges `worktree`, the work-tree path of `branch`. Registered takes a
// plain folder (no symbolic link on the way from the store root) whose
// ".git" file names a registration under the seed's "worktrees" that names
// this folder back and has the branch (or a detached commit) checked out.
// Anything else there is InvalidData naming the folder and what stands
// there; a folder that cannot be read is Io.
ContextResult<WorktreeFolder> check_worktree_folder(const ContextStore& store, std::string_view branch,
                                                    const fs::path& worktree);

// The registration folder under the seed's "worktrees" whose "gitdir" names
// `worktree`'s ".git"; none when no registration does.
std::optional<fs::path> worktree_registration(const ContextStore& store, const fs::path& worktree);

// Removes every registration under the seed's "worktrees" that names
// `worktree`'s ".git", and nothing else: for a path whose work tree folder
// is gone (or lost its ".git"), which git counts as still checked out.
ContextResult<void> drop_worktree_registrations(const ContextStore& store, const fs::path& worktree);

}  // namespace kyt::context
