#pragma once
// Conflict copies: when two machines changed a context file concurrently the
// local text stays and the other text is filed as a copy in the work tree's
// ".conflicts" folder, named "<flat path>.<8 hex of its SHA-256>.md" (the
// flat path shortened where the name would be too long). The
// folder is tracked, so copies travel with the branch.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

// The path with every "/" and "\" replaced by "_".
std::string flatten_conflict_path(std::string_view path);

// What the names of the copies of `path` begin with: its flat form, or for
// a path whose copy name would pass the 255 bytes a file name may have, the
// first bytes of that form (whole UTF-8 characters), "~" and the first 4
// bytes of SHA-256(path) as hex, so that long paths alike at the start
// keep names of their own.
std::string conflict_copy_stem(std::string_view path);

// "<conflict_copy_stem(path)>.<first 4 bytes of SHA-256(content) as hex>.md".
std::string conflict_copy_name(std::string_view path, std::string_view content);

// The message of the commit that records conflict copies, one (file path,
// copy name) pair each: "conflict: <path> (<name>)" for one copy; for
// several, "conflicts: <n> copies" and then one line "conflict: <path>
// (<name>)" per copy, each line with "\\" and line feeds written as "\\\\"
// and "\\n". conflict_commit_path reads it back. The lines stop before the
// message would pass kConflictMessageListMax bytes, and a last line "(<k>
// more not listed)" counts the copies left out: their paths are then told
// by their names alone.
inline constexpr std::size_t kConflictMessageListMax = 64 * 1024;
std::string conflict_commit_message(std::span<const std::pair<std::string, std::string>> copies);
// The path such a message gives for copy `name`; nullopt when it names none.
std::optional<std::string> conflict_commit_path(std::string_view message, std::string_view name);

// conflict_commit_path over one message for many names: the message's
// lines are read once and found by the tag that ends each copy's name.
class ConflictCommitIndex {
 public:
  explicit ConflictCommitIndex(std::string_view message);
  std::optional<std::string> path_of(std::string_view name) const;

 private:
  std::string single_;  // a message of one copy; empty for several
  std::multimap<std::string, std::string> lines_by_tag_;
};

// Files each `content` (its exact bytes, so that nothing of a text that is
// not UTF-8 is lost) as the conflict copy of its path in
// <worktree>/.conflicts, unless that copy exists, and commits the work tree
// once (conflict_commit_message; no commit when nothing changed). The
// copies' paths, in order.
ContextResult<std::vector<fs::path>> record_conflicts(
    const ContextStore& store, const fs::path& worktree,
    std::span<const std::pair<std::string, std::string>> conflicts);
// record_conflicts of one file.
ContextResult<fs::path> record_conflict(const ContextStore& store, const fs::path& worktree, std::string_view path,
                                        std::string_view content);

// The path the copy `name` (a file name in .conflicts) was recorded for, as
// the commit that added it says (conflict_commit_path), searched in
// the history of `revisions`; nullopt when no such commit is found. Names
// alone cannot tell apart the copies of paths that flatten alike (sub/x.md
// and sub_x.md).
ContextResult<std::optional<std::string>> recorded_copy_owner(const ContextStore& store,
                                                              std::span<const std::string> revisions,
                                                              std::string_view name);

// The entries of <worktree>/.conflicts, only those whose names begin with
// the copy stem of `path` and "." when a path is given, in path order; empty
// when the folder is missing or unreadable.
ContextResult<std::vector<fs::path>> list_conflicts(const ContextStore& store, const fs::path& worktree,
                                                    std::optional<std::string_view> path);

}  // namespace kyt::context
