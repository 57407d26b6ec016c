#pragma once
// A peer's tip as a sync merge takes it in: plain files only. A peer tree
// may hold entries this machine never checks out (a symbolic link, which
// could lead readers out of the store; a link to another repository):
// they are left out by a commit made on top of the peer's tip, so that
// nothing here (a check-out, a fast-forward) ever makes one, and the rest
// of the tree comes in as usual.
#include <string>
#include <string_view>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"
#include "kyt-context/git_plumbing.h"

namespace kyt::context {

// A mode git records for a plain file (100644, 100755).
bool plain_file_entry(const TreeEntry& entry);

// `fetched` when every one of `entries` (its tree) is a plain file; else
// the id of a new commit whose parent is `fetched` and whose tree is its
// tree less every other entry ("left out: <paths>"). Those entries leave
// `entries`, their paths go to `left_out`.
ContextResult<std::string> plain_files_tip(const ContextStore& store, std::string_view fetched,
                                           std::vector<TreeEntry>& entries, std::vector<std::string>& left_out);

}  // namespace kyt::context
