#pragma once
// The small git operations the context store is built from. Operations on
// refs, commits and trees address the seed repository with "-C <seed>";
// staging and committing run git inside a work tree. Exit-code questions
// (does it exist, is it an ancestor) never fail on a non-zero exit; the rest
// fail with the runner's "git {} failed (exit code N): {}".
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

// Lines of git's output (lossy UTF-8), each trimmed, empty ones dropped.
std::vector<std::string> trimmed_lines(const store::GitOutput& out);

// The first NUL-terminated field of `rest` (of git's "-z" output), which
// then starts after that NUL; the whole of `rest` when it holds no NUL.
std::string_view take_nul_field(std::string_view& rest);

// The new object id of one record of git's raw diff output (":<mode> <mode>
// <id> <id> <status>", the fourth blank-separated item); empty when the
// record has fewer items.
std::string_view raw_diff_new_id(std::string_view record);

// Arguments to git as given; "-C <seed>" goes in front of seed operations.
std::vector<std::string> seed_args(const ContextStore& store, std::initializer_list<std::string_view> args);
// run_git_strict (30 s, non-zero exit an error) as a ContextResult.
ContextResult<store::GitOutput> git_strict(const std::vector<std::string>& args,
                                           const std::optional<fs::path>& cwd = std::nullopt,
                                           std::optional<std::string_view> input = std::nullopt);
// run_git (30 s); the exit code is the caller's to read.
ContextResult<store::GitOutput> git_plain(const std::vector<std::string>& args,
                                          const std::optional<fs::path>& cwd = std::nullopt);

bool git_exit_zero(const store::GitOutput& out);

ContextResult<bool> git_branch_exists(const ContextStore& store, std::string_view name);
ContextResult<bool> git_commit_exists(const ContextStore& store, std::string_view revision);
// True when `a` is an ancestor of `b` (or equal); false also for an unknown revision.
ContextResult<bool> git_is_ancestor(const ContextStore& store, std::string_view a, std::string_view b);
// The best common ancestors of `a` and `b` ("merge-base --all"): one for
// histories that forked once, several after merges made at once on both
// sides, none for unrelated histories.
ContextResult<std::vector<std::string>> git_merge_bases(const ContextStore& store, std::string_view a,
                                                        std::string_view b);
// The best common ancestors of all `commits` at once ("merge-base --all",
// with "--octopus" for more than two); none when they share no history.
ContextResult<std::vector<std::string>> git_merge_bases(const ContextStore& store,
                                                        std::span<const std::string> commits);
// Those of `ids` that name commits held here, in the order given, by one
// "cat-file --batch-check"; ids git does not have, and other objects, are
// left out. The ids must be object ids (never options or revisions).
ContextResult<std::vector<std::string>> git_known_commits(const ContextStore& store,
                                                          std::span<const std::string> ids);
// The branch's commit id, or nullopt when there is no such branch.
ContextResult<std::optional<std::string>> git_branch_tip(const ContextStore& store, std::string_view name);
// The bytes of `path` at `revision`, or nullopt when it is not there.
ContextResult<std::optional<std::string>> git_show_file(const ContextStore& store, std::string_view revision,
                                                        std::string_view path);

// One file of a tree listing.
struct TreeEntry {
  std::string mode;  // "100644", "100755", "120000", "160000", ...
  std::string type;  // "blob", "commit", ...
  std::string id;    // the object id
  std::string path;  // relative, "/"-separated, exactly as stored

  bool operator==(const TreeEntry&) const = default;
};
// Every entry of the revision's tree, recursively, in git's order. Paths are
// taken from the NUL-separated listing, so none is quoted or altered.
ContextResult<std::vector<TreeEntry>> git_list_tree_entries(const ContextStore& store, std::string_view revision);
// The paths of git_list_tree_entries.
ContextResult<std::vector<std::string>> git_list_tree(const ContextStore& store, std::string_view revision);

// The full message of the newest commit reachable from any of `revisions`
// that added `path` (taken literally, never as a pattern), or nullopt when
// none did. Merges are not looked into: git's history simplification leads
// past them to the commit that first brought the file in.
ContextResult<std::optional<std::string>> git_adding_commit_message(const ContextStore& store,
                                                                    std::span<const std::string> revisions,
                                                                    std::string_view path);

// git_adding_commit_message for every file under `folder` at once, by one
// "log": the path (as stored, "<folder>/<name>") of each file a commit
// reachable from `revisions` added there, with the full message of the
// newest such commit (each message held once).
struct AddingCommits {
  std::vector<std::string> messages;
  std::map<std::string, std::size_t> message_of;  // path -> index in messages
};
ContextResult<AddingCommits> git_adding_commit_messages(const ContextStore& store,
                                                        std::span<const std::string> revisions,
                                                        std::string_view folder);

// The contents of the given blobs by id, read by one "cat-file --batch";
// ids git does not have are absent from the answer.
ContextResult<std::map<std::string, std::string>> git_read_blobs(const ContextStore& store,
                                                                 std::span<const std::string> ids);

// Branch names (refs/heads/), in name order / newest commit first.
ContextResult<std::vector<std::string>> git_list_branches(const ContextStore& store);
ContextResult<std::vector<std::string>> git_list_branches_by_recency(const ContextStore& store);
// Creates branch `name` at `commit`; fails when it exists.
ContextResult<void> git_create_branch(const ContextStore& store, std::string_view name, std::string_view commit);

// In the work tree: "merge --ff-only <revision>".
ContextResult<void> git_merge_ff_only(const fs::path& worktree, std::string_view revision);
// Stages `paths` (when none, the whole work tree as stage_worktree does,
// what it leaves out given to `left_out`) and commits them with `message`;
// the new HEAD id, or nullopt (no commit) when the index then equals HEAD.
ContextResult<std::optional<std::string>> git_commit_paths(const fs::path& worktree,
                                                           std::span<const std::string> paths,
                                                           std::string_view message,
                                                           std::vector<std::string>* left_out = nullptr);
// Commits what is staged with `message`, as git_commit_paths does once it
// has staged.
ContextResult<std::optional<std::string>> git_commit_staged(const fs::path& worktree, std::string_view message);
// Stages every change (deletions too; unsyncable entries left out, see
// stage_worktree) and records a commit whose parents are
// HEAD and `other_parent`; HEAD moves to it only if it has not moved since it
// was read, else the update-ref failure is returned. The new commit's id.
ContextResult<std::string> git_commit_merge(const fs::path& worktree, std::string_view other_parent,
                                            std::string_view message);
// Records the merge commit of what is staged, as git_commit_merge does
// once it has staged.
ContextResult<std::string> git_commit_staged_merge(const fs::path& worktree, std::string_view other_parent,
                                                   std::string_view message);

}  // namespace kyt::context
