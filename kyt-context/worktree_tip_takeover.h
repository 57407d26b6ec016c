#pragma once
// Bringing a work tree that holds the files of some earlier state of its
// branch (an index that does not describe them) to the branch's tip, file
// by file, without losing a text of either side. A local text the tip's
// history once held at its path is one the tip's side has moved on from:
// it gives way to the tip's file, or goes when the tip has none. Any other
// local text is this machine's own: where the tip has no such file it
// stays; where it has one, the newer by version vector stays, and when
// neither is newer the tip's goes in the file and the local text into a
// conflict copy beside it. Every file of the tip the tree lacks is written:
// a tree never commits the absence of a text it never held.
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/sync_worktree_files.h"

namespace kyt::context {

struct TipTakeover {
  std::vector<std::pair<std::string, std::string>> writes;  // path, text (copies included)
  std::vector<std::string> removals;
  std::vector<std::pair<std::string, std::string>> copies;  // file path, copy name
  std::vector<std::string> conflicts;                       // files whose local text went into a copy
};

// Every (path, blob id) that a commit reachable from `tip` wrote: the
// versions the tip's side has held of each file.
ContextResult<std::set<std::pair<std::string, std::string>>> versions_in_history(const ContextStore& store,
                                                                                  std::string_view tip);

// The blob ids git gives the work tree's files at `paths` (none written),
// in that order.
ContextResult<std::vector<std::string>> blob_ids_of(const ContextStore& store, const fs::path& worktree,
                                                    const std::vector<std::string>& paths);

// What bringing `worktree` to `tip`, whose tree `entries` lists, writes and
// removes; nothing is written. A file of `keep_beside` whose local text the
// tip's side moved on from keeps that text in a conflict copy beside the
// tip's (an earlier text brought back over another machine's).
ContextResult<TipTakeover> plan_tip_takeover(const ContextStore& store, const fs::path& worktree,
                                             std::string_view tip, std::span<const TreeEntry> entries,
                                             const std::set<std::string>& keep_beside = {});

// Writes and removes what `plan` says, every file it changes held first;
// the held files, for put_back_after when a later step fails. A file that
// cannot be read, or an entry in the way of a write, refuses it before
// anything is written; a failed step puts the tree back.
ContextResult<std::vector<HeldFile>> apply_tip_takeover(const fs::path& worktree, const TipTakeover& plan);

// Puts the held files back after `error`; the error, with the put-back's
// own failure added when that failed too.
ContextError put_back_after(const fs::path& worktree, const std::vector<HeldFile>& held, const ContextError& error);

}  // namespace kyt::context
