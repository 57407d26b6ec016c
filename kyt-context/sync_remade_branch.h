#pragma once
// A context branch whose ref is gone while its work tree is still here (the
// ref was deleted by hand, or lost), made again at a peer's tip by a pull.
// The work tree still holds the lost branch's files and its index their
// tree: left so, the next commit here would take every file the tip changed
// for a local change back, and every file the tip added for a removal, and
// both would reach every machine.
#include <span>
#include <string_view>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/sync_merge.h"

namespace kyt::context {

// Makes `branch` again at `fetched` (whose tree `entries` lists) after first
// bringing the left-over work tree to that tip, file by file. A local text
// the tip's history once held at its path is one the tip's side has moved
// on from: it gives way to the tip's file, or goes when the tip has none.
// Any other local text is this machine's own: where the tip has no such
// file it stays; where it has one, the newer by version vector stays, and
// when neither is newer the tip's goes in the file and the local text into
// a conflict copy beside it. The index is then set to the tip, the branch
// made, the copies committed together as record_conflicts does, and what
// stays of the local side committed on top as a change of this machine's own ("local files kept: <branch> made again
// at <8 hex>"). When a step before the branch is made fails, the work tree
// is put back and no branch is made. The report is created and remade;
// applied lists every file of the tip, kept the paths the local commits
// change, conflicts the files whose local text was copied aside.
ContextResult<SyncMergeReport> remake_branch(const ContextStore& store, std::string_view branch,
                                             const fs::path& worktree, std::string_view fetched,
                                             std::span<const TreeEntry> entries);

}  // namespace kyt::context
