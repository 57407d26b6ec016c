#pragma once
// Moving an agent's whole context inside the context store: fork copies it
// to a new id, purge removes it, rename gives it a new id. Each works on the
// agent's branch "a-<id>" and work tree, then on the agent's folder in every
// set-up project work tree. They are not transactions: the first failing
// step ends the operation and earlier steps stay done.
#include <string_view>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

// Copies the committed live-context.md of "a-<src>" (not live-role.md) to a
// new branch "a-<dst>" ("fork of <src> (one-time copy)") and every project's
// <src>/project-context.md work-tree file to <dst>/ ("fork of <src> -> <dst>").
// AlreadyExists "context branch already exists: a-<dst>" when that branch is
// taken, before anything is copied.
ContextResult<void> fork_agent_context(const ContextStore& store, std::string_view src, std::string_view dst);

// Removes the agent's work tree and branch, and its folder from every
// project ("remove <id> (fork source deleted)"), untracked files included.
// Without a branch no work tree or branch command runs.
ContextResult<void> purge_agent_context(const ContextStore& store, std::string_view id);

// Moves the work tree to agents/<dst>, renames the branch, and renames the
// agent's folder in every project ("rename <old> -> <dst>"). AlreadyExists
// "context branch already exists: a-<dst>" when that branch is taken, and
// "context folder already exists: <path>" when a project already holds a
// folder of the new id.
ContextResult<void> rename_agent_context(const ContextStore& store, std::string_view old_id, std::string_view dst);

}  // namespace kyt::context
