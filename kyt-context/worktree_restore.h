#pragma once
// Telling a work tree refilled from a backup in its own folder (emptied and
// refilled with cp -a, tar or rsync -a, or such a copy laid over the live
// tree) from one a person edited. The folder is the one the store set up,
// so only git's own records tell: the index holds, for every file, the
// modification time the file had when git last took it in, and a restore
// keeps the backup's older times and the texts the branch held then. A
// changed file older than what the index recorded for it, or a file the
// branch no longer holds that is older than the index itself, that holds a
// text its path once had in the branch's history was put back, not edited.
// A copy that gives the files new times (cp -r) is told by who wrote what:
// a text its path once had, brought back over a tip's text another machine
// wrote, is a restore whatever the times (commit_machine.h). A person writing back an
// earlier text of their own does so now, with a new time, and is taken as
// written.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

// One entry of "ls-files -t -m -d -o --debug -z": its tag ('C' changed,
// 'R' removed, '?' not in the index), path, and the modification time the
// index recorded for it (0 for a file not in the index).
struct ListedChange {
  char tag = 0;
  std::string path;
  std::uint64_t index_mtime_ns = 0;

  bool operator==(const ListedChange&) const = default;
};

// Parses that listing; an entry that does not parse ends it.
std::vector<ListedChange> parse_listed_changes(std::string_view listing);

// Every (path, blob id) a commit reachable from a tip wrote, and for each
// path the machine tag of the newest commit that wrote it (empty for a
// commit without one, see commit_machine.h): one git run over the history.
struct BranchHistory {
  std::set<std::pair<std::string, std::string>> versions;
  std::map<std::string, std::string> last_writer;
  std::set<std::tuple<std::string, std::string, std::string>> version_writers;  // path, blob id, machine tag

  // Whether the machine tagged `tag` once wrote `id` at `path`.
  bool wrote(const std::string& path, const std::string& id, const std::string& tag) const {
    return version_writers.contains({path, id, tag});
  }

  // Whether the newest text of `path` was written by another machine than
  // the one tagged `own_tag` (false for a path the history never wrote).
  bool written_elsewhere(const std::string& path, std::string_view own_tag) const;
};
ContextResult<BranchHistory> branch_history(const ContextStore& store, std::string_view tip);

// Whether the work tree `worktree` of `branch` holds files restored from an
// earlier state, by the rule above: one "ls-files" of what changed, and
// only when a file the branch no longer holds is its only sign, the
// history of those files' paths.
// What the check found: whether the tree was restored, and the files that
// bring an earlier text back over a tip text another machine wrote (kept
// beside the tip's text as conflict copies when the tree is brought to it).
struct RestoreFinding {
  bool restored = false;
  std::set<std::string> over_elsewhere;

  explicit operator bool() const { return restored; }
};
ContextResult<RestoreFinding> restored_in_place(const ContextStore& store, std::string_view branch,
                                                const fs::path& worktree);

// When the work tree's index was last written; none when it cannot be read.
std::optional<std::uint64_t> index_written_ns(const fs::path& worktree);

// A restore that lands while a commit or a merge is under way, after the
// step looked at the tree and before its stage took the files in, leaves
// the index recording the restored files as they are, so the rule above
// no longer sees them. Asked once the step has staged the work tree of
// `branch`, whose index was last written at `index_before` (as the step
// found it): whether a staged text that differs from HEAD is older than
// that index and one its path once held in the branch's history.
ContextResult<RestoreFinding> restored_while_staging(const ContextStore& store, std::string_view branch,
                                                    const fs::path& worktree, std::uint64_t index_before);

}  // namespace kyt::context
