#pragma once
// Lock files a git that was killed from outside left in the context store.
// git makes "<name>.lock" beside every file it replaces (the index of the
// store and of each work tree, HEAD, ORIG_HEAD, config, packed-refs, each
// ref and its log, the pack lists) and renames it over the file when done;
// one that ends before that leaves it, and every later git that needs the
// file fails ("Unable to create '…/index.lock': File exists.") until it is
// removed. A lock belongs to a live git only while a git runs in the store,
// so the processes tell, not the lock's age.
#include <filesystem>
#include <vector>

#include "kyt-context/context_store.h"

namespace kyt::context {

// Every "*.lock" file (not following links) under the store's seed
// repository, but not in the loose-object folders, in path order.
std::vector<fs::path> git_lock_files(const fs::path& seed);

// Whether a git process works in the store under `root`: one whose
// executable is named "git" or "git-…" and whose working folder lies under
// `root` (git -C into the seed repository or into a work tree). A git of
// this user whose working folder cannot be read counts; an ended one
// waiting to be reaped does not.
bool git_runs_in(const fs::path& root);

// Removes the lock files under the store no live git holds: none while a
// git runs in the store (git_runs_in, asked before and after the locks are
// listed), and only those last changed before the first ask (a git started
// since may have just made one). The paths removed.
std::vector<fs::path> remove_dead_git_locks(const ContextStore& store);

}  // namespace kyt::context
