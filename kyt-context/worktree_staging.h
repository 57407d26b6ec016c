#pragma once
// Staging a whole context work tree. Peers take in plain files only, so
// what git would record as anything else is left out of every commit and
// stays on this machine alone: a symbolic link, a FIFO, socket or device
// (git skips these by itself), and a folder holding a repository of its
// own (git would record a link to another repository). One already in
// the index is taken out of it (the file stays).
#include <filesystem>
#include <string>
#include <vector>

#include "kyt-context/context_error.h"

namespace kyt::context {

// The entries of `worktree` (its own ".git" aside) that are neither plain
// files nor plain folders, by relative "/"-separated path, in path order;
// nothing below a folder that holds ".git", or one that cannot be read, is
// listed (the folder itself is).
std::vector<std::string> unsyncable_entries(const std::filesystem::path& worktree);

// "git add" of every change in the work tree (with `with_removals`, "-A"),
// the unsyncable entries left out and taken out of the index. Their paths
// go to `left_out` when given.
ContextResult<void> stage_worktree(const std::filesystem::path& worktree, bool with_removals,
                                   std::vector<std::string>* left_out);

}  // namespace kyt::context
