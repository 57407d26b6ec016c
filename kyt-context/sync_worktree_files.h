#pragma once
// Reading and writing the files of a context work tree during a sync merge:
// plain files only (never through a symbolic link), written atomically, and
// held before a step that may fail part way, so that they can be put back.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"
#include "kyt-context/git_plumbing.h"

namespace kyt::context {

// The bytes of a regular file (never followed through a symbolic link);
// nullopt when absent, not a plain file, or unreadable.
std::optional<std::string> read_plain_file(const fs::path& p);

// Replaces <worktree>/<path> atomically, creating missing folders; a path
// component that exists as anything but a real folder (a symbolic link
// included) is refused.
ContextResult<void> write_worktree_file(const fs::path& worktree, std::string_view path, std::string_view content);

// The entries of the work tree that stand where the merge would write the
// plain files `paths`: a symbolic link, FIFO, socket or device, or a
// nested repository (a folder holding ".git"), at a path or at one of its
// folders. Each once, as "<full path> (<what it is>)", in path order.
std::vector<std::string> entries_in_the_way(const fs::path& worktree, std::span<const std::string> paths);
// Fails when there are any: "entries in the way of the peer's files: <each,
// joined by ", ">".
ContextResult<void> refuse_entries_in_the_way(const fs::path& worktree, std::span<const std::string> paths);

// A path a step changes, and the plain file the work tree held there
// before (nullopt: none). A plain file that could not be read (its mode
// lets nobody read it) has no bytes and `unreadable` set: nothing can put
// it back once it is gone, so no step may write over or remove it.
struct HeldFile {
  std::string path;
  std::optional<std::string> bytes;
  bool unreadable = false;
  int read_error = 0;  // errno of the failed read
};

// The plain file at <worktree>/<path> as a step holds it.
HeldFile hold_file(const fs::path& worktree, const std::string& path);

// Fails, before a step runs, when a held file could not be read: "cannot
// read <file>: <why>" (the first such file). The step would lose its text.
ContextResult<void> refuse_unreadable(const fs::path& worktree, std::span<const HeldFile> held);

// The work tree's files at every path whose entry differs between the two
// trees: all a check-out from one to the other may write or remove.
std::vector<HeldFile> hold_changed_files(const fs::path& worktree, std::span<const TreeEntry> from,
                                         std::span<const TreeEntry> to);

// Puts the held files back after a step that failed part way (a full disk
// leaves files written, half written or removed): whatever reads the work
// tree next would take them for local edits. Everything changed is removed
// first, to free its room, then the held bytes are written back. A file
// held as unreadable is left as it is, never removed.
ContextResult<void> put_back_held_files(const fs::path& worktree, const std::vector<HeldFile>& held);

// After a merge step failed: puts the held files back and the index back
// to HEAD, so that nothing of the step reads as a local edit later. When
// HEAD has moved meanwhile (a commit made beside the merge took the files
// in), the work tree is the new commit's and stays as it is.
ContextError undo_failed_step(const ContextStore& store, std::string_view branch, const fs::path& worktree,
                              const std::vector<HeldFile>& held, std::string_view head, const ContextError& error);

}  // namespace kyt::context
