#pragma once
// Lock files a git that was killed from outside left in the context store.
// git makes "<name>.lock" beside every file it replaces (the index of the
// store and of each work tree, HEAD, ORIG_HEAD, config, packed-refs, each
// ref and its log, the pack lists) and renames it over the file when done;
// one that ends before that leaves it, and every later git that needs the
// file fails ("Unable to create '…/index.lock': File exists.") until it is
// removed. A lock belongs to a live git only while a git holds its
// repository open, so the processes tell, not the lock's age, and each
// repository is judged on its own: a git working in one work tree (a
// `git log` waiting in a pager) keeps no other work tree's dead lock.
#include <filesystem>
#include <vector>

#include "kyt-context/context_store.h"

namespace kyt::context {

// Every "*.lock" file (not following links) under the store's seed
// repository, but not in the loose-object folders, in path order.
std::vector<fs::path> git_lock_files(const fs::path& seed);

// The folders live git processes of this machine work on, each made
// absolute: a git's working folder, the repository and work tree its
// command line (--git-dir, --work-tree) and environment (GIT_DIR,
// GIT_WORK_TREE, GIT_COMMON_DIR, GIT_INDEX_FILE, where readable) name, and
// the files it holds open. A git of this user whose working folder cannot
// be read is told by `unreadable`; one ended and waiting to be reaped, and
// this process, are left out.
struct LiveGitFolders {
  std::vector<fs::path> folders;
  bool unreadable = false;
};
LiveGitFolders live_git_folders();

// Whether a live git may hold `lock` of the store under `root`: a lock in
// the registration of a work tree (<seed>/worktrees/<name>/…) by a git on
// that registration or on the work tree folder it names; any other lock
// (refs, the seed's own index, config, the pack lists, which every work
// tree shares) by a git anywhere in the store.
bool lock_held(const LiveGitFolders& gits, const fs::path& root, const fs::path& seed, const fs::path& lock);

// Whether a git process works in the store under `root` (any of its
// folders above lies under it, or one could not be read).
bool git_runs_in(const fs::path& root);

// Removes the lock files under the store that no live git may hold
// (lock_held, asked before and after the locks are listed), and only those
// last changed before the first ask (a git started since may have just
// made one). The paths removed.
std::vector<fs::path> remove_dead_git_locks(const ContextStore& store);

}  // namespace kyt::context
