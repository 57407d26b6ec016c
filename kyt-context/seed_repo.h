#pragma once
// Bringing the context store's pieces into existence on first use: the bare
// seed repository, a context branch (one root commit on the empty tree) and
// the work tree of a branch. Each is idempotent and cheap when its target
// exists, and safe when several processes call it at once on a fresh home.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"
#include "kyt-platform/file_lock.h"

namespace kyt::context {

// The pause between attempts; tests pass one that only records.
using SeedSleep = std::function<void(std::chrono::milliseconds)>;

inline constexpr int kSeedInitAttempts = 20;
inline constexpr int kSeedConfigAttempts = 15;

// Makes sure `folder` holds a bare repository (tested by its "HEAD" entry;
// an existing one is used as it is). Creation happens under an exclusive
// lock on the folder itself, which every call takes, so a repository
// another process is still creating is waited for. A new one gets core.autocrlf=false and
// worktree.useRelativePaths=true. `git init` is tried 20 times (pauses 10,
// 20, ... ms) and the line-ending setting 15 times while git reports its
// config as locked (pauses 15, 30, ... ms); any other config failure ends
// it at once. Returns the folder.
ContextResult<fs::path> ensure_seed_repo(const fs::path& folder);
ContextResult<fs::path> ensure_seed_repo(const fs::path& folder, const SeedSleep& sleep);

// Makes sure branch `name` exists; a new one is a single parentless commit
// of the empty tree with the message "seed <name>".
ContextResult<void> ensure_context_branch(const ContextStore& store, std::string_view name);

// Waits for the store's work-tree lock (an exclusive lock on the store
// root): whoever adds, moves, removes or prunes work trees holds it, so no
// process prunes another's registration in flight or takes a half-made
// work tree for a finished one. Not re-entrant: never nest two.
ContextResult<platform::FileLock> lock_worktrees(const ContextStore& store);

// Waits for the lock of one work tree (an exclusive lock on its folder):
// a sync merge into it and every whole-tree context commit of it hold it,
// so that one never stages files while the other writes them. None when
// the folder does not exist (yet). Taken before lock_worktrees, never after.
ContextResult<std::optional<platform::FileLock>> lock_worktree(const fs::path& worktree);

// What a work-tree set-up makes of a folder that holds files but no ".git".
enum class LocalFiles {
  Refuse,  // refused (AlreadyExists, saying so); the files stay
  // The branch checked out around them: each stays as it is, a change of
  // this machine's own. For a branch that first arrives from a peer, whose
  // folder a writer made meanwhile.
  Keep,
};

// Makes sure `worktree` is the work tree of branch `name`, creating the
// branch first when needed, under the work-tree lock. What stands there
// is judged first (see check_worktree_folder): a link, a file or another
// tree is refused and nothing is touched, neither this branch's
// registration nor anyone else's. A folder whose registration is gone is
// registered again; one holding files but no ".git" goes by `local` and is
// never deleted. The branch is checked out aside and moved in (see
// worktree_arrival.h): what is written into the folder meanwhile stays.
// With no work tree there, a registration left by one deleted by hand is
// dropped and the branch checked out again. The paths given a conflict copy
// as the tree moved in are added to `clashed` when given. A folder checked
// out is recorded as the one set up for the branch (worktree_identity.h).
enum class WorktreeSetUp {
  Present,    // the work tree was there (registered again when its registration was gone)
  CheckedOut, // the branch checked out where no work tree had been set up
  Remade,     // checked out again where one had been set up and is gone (moved or deleted)
};
ContextResult<WorktreeSetUp> ensure_worktree(const ContextStore& store, std::string_view name, const fs::path& worktree,
                                    LocalFiles local = LocalFiles::Refuse, std::vector<std::string>* clashed = nullptr);

}  // namespace kyt::context
