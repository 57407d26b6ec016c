#pragma once
// The context store: every agent's role and live context and every project
// context, kept as Markdown files in git work trees under <data home>/tracked.
// One bare seed repository (<root>/.seed.git) owns every branch: "a-<id>"
// checked out at <root>/agents/<id>, "p-<key>" at <root>/projects/<key>.
// There is no store service and no lock: each process opens the store and
// runs git itself; git's own lock files order the writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-context/context_error.h"

namespace kyt::context {

namespace fs = std::filesystem;

struct ContextStore {
  fs::path seed;  // <root>/.seed.git
  fs::path root;  // <data home>/tracked

  // Ensures the seed repository of `root` (creating root and repository on
  // first use) and returns the store; the seed repository's error otherwise.
  static ContextResult<ContextStore> open(const fs::path& root);
};

// ContextStore::open of <data home>/tracked.
ContextResult<ContextStore> context_store_root();

// <root>/.seed.git; touches nothing.
fs::path seed_git_dir(const fs::path& root);

// "a-" + id and "p-" + key; the names are not checked.
std::string agent_branch(std::string_view id);
std::string project_branch(std::string_view key);

// The work tree of a context branch: <root>/agents/<rest> for "a-<rest>",
// <root>/projects/<rest> for "p-<rest>"; nullopt for any other name and
// when the rest fails the endpoint-id rule (so "a-.." names no folder).
std::optional<fs::path> context_branch_worktree(const fs::path& root, std::string_view branch);

// Work trees and files of the store; these only join paths.
fs::path agent_worktree(const fs::path& root, std::string_view id);     // <root>/agents/<id>
fs::path project_worktree(const fs::path& root, std::string_view key);  // <root>/projects/<key>
fs::path live_role_path(const fs::path& root, std::string_view id);     // .../agents/<id>/live-role.md
fs::path live_context_path(const fs::path& root, std::string_view id);  // .../agents/<id>/live-context.md
fs::path project_context_path(const fs::path& root, std::string_view key,
                              std::string_view id);  // .../projects/<key>/<id>/project-context.md

// Nothing when `name` passes the endpoint-id rule; else InvalidInput with
// that rule's text (e.g. "endpoint id must not be empty").
ContextResult<void> check_context_name(std::string_view name);

// The path of the agent's live-role.md / live-context.md with its work tree
// set up (branch and work tree made when missing, a folder put back from
// elsewhere brought to the tip first, see worktree_put_back.h); the file
// itself is not touched. Names are checked before anything else happens.
// A work tree checked out again where one had been, or put back, is told
// in one line each to `notes` when given.
ContextResult<fs::path> ensure_live_role(const ContextStore& store, std::string_view id,
                                         std::vector<std::string>* notes = nullptr);
ContextResult<fs::path> ensure_live_context(const ContextStore& store, std::string_view id,
                                            std::vector<std::string>* notes = nullptr);
// The path of agent `id`'s project-context.md in project `key`, with the
// project's work tree and the agent's folder in it made when missing.
ContextResult<fs::path> ensure_project_context(const ContextStore& store, std::string_view key,
                                               std::string_view id);

// Stages everything in the agent's (project's) work tree and commits it with
// `message`, a folder put back from elsewhere brought to the tip first; the new commit id, or nullopt when nothing had changed. What
// peers could not take in (a symbolic link, see stage_worktree) is left
// out, its paths given to `left_out`. Files restored from an earlier state
// while it ran (after the folder was looked at, before the stage) are
// brought to the tip too, and told in one line to `notes` when given.
ContextResult<std::optional<std::string>> commit_agent_context(const ContextStore& store, std::string_view id,
                                                               std::string_view message,
                                                               std::vector<std::string>* left_out = nullptr,
                                                               std::vector<std::string>* notes = nullptr);
ContextResult<std::optional<std::string>> commit_project_context(const ContextStore& store, std::string_view key,
                                                                 std::string_view message);

}  // namespace kyt::context
