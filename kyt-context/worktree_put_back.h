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
#include <string>
#include <string_view>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

struct PutBackTree {
  std::vector<std::string> taken;      // files written as the tip has them, or removed as it removed them
  std::vector<std::string> conflicts;  // files whose local text went into a conflict copy

  bool operator==(const PutBackTree&) const = default;
};

// Brings `worktree`, the registered work tree of `branch`, to the branch's
// tip when it is not the folder the store set up for it, then records it
// as that folder: the index is set to the tip, conflict copies committed
// as record_conflicts does, and what stays of the local side left for the
// next commit. None when the folder is the one set up (or the first one
// the store sees for a branch set up by an older release). A failure
// before the index is set puts the files back. Under the work tree's lock.
ContextResult<std::optional<PutBackTree>> settle_put_back_tree(const ContextStore& store, std::string_view branch,
                                                               const fs::path& worktree);

// "the work tree folder <path> is not the one checked out for the branch
// (moved away and put back, or restored): brought to the branch's tip, <n>
// file(s) taken from it, <k> local text(s) kept in conflict copies"; what
// stays of the folder's own files is a change of this machine, for its next
// commit.
std::string put_back_text(const fs::path& worktree, const PutBackTree& settled);

}  // namespace kyt::context
