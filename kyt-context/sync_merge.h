#pragma once
// Bringing a peer's version of a context branch (fetched into
// refs/kyt-sync/) into the local branch and its work tree. Files are never
// merged line by line: each is taken whole from one side. A file only one
// side changed since the two branches last agreed (their merge bases) is
// taken from that side; a file both changed goes by the version vectors of
// their route headers, and when neither is newer the local file stays and
// the peer's text is filed as a conflict copy (see sync_decision.h). A peer
// version that extends the local branch is fast-forwarded; otherwise the
// merged work tree is committed with two parents.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"
#include "kyt-context/worktree_put_back.h"

namespace kyt::context {

struct SyncMergeReport {
  std::string branch;
  std::vector<std::string> applied;    // files now as the peer has them (all files of a created branch)
  std::vector<std::string> kept;       // files whose local version won; peer copies already covered
  std::vector<std::string> conflicts;  // files for which a conflict copy was recorded
  std::optional<std::string> merge_commit;
  bool created = false;  // the branch was new here and now points at the fetched tip
  // The branch was made again over a work tree left from one whose ref went
  // missing (see sync_remade_branch.h); kept then lists what stays of the
  // local side, committed on top of the fetched tip.
  bool remade = false;
  // The branch's work tree folder was gone (moved or deleted) and was
  // checked out again.
  bool folder_remade = false;
  // The folder was not the one checked out for the branch (put back from
  // elsewhere) and was first brought to the local tip (worktree_put_back.h).
  std::optional<PutBackTree> put_back;

  bool operator==(const SyncMergeReport&) const = default;
};

// Merges the commit `fetched` into context branch `branch` ("a-<id>" or
// "p-<key>"; else InvalidInput "not a context branch: <name>" before any git
// runs). The peer's tree must hold only plain files under ordinary names (no
// empty, ".", ".." or ".git" component), else InvalidData and nothing is
// touched. Files are written atomically and never through a symbolic link.
// The first failure ends the merge: a recorded conflict stays, but files
// written for a merge that is not committed are put back as they were
// (unless a commit made beside the merge took them in).
ContextResult<SyncMergeReport> sync_merge(const ContextStore& store, std::string_view branch,
                                          std::string_view fetched);

}  // namespace kyt::context
