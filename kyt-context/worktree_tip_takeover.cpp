#include "kyt-context/worktree_tip_takeover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "kyt-context/context_conflicts.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/sync_decision.h"

namespace kyt::context {

namespace {

// The plain files of the work tree (its ".git" entry left out), by path; an
// error when a folder of it cannot be read, as the tip's files would then
// be written over local ones that were not seen.
ContextResult<std::vector<std::string>> worktree_files(const fs::path& worktree) {
  std::vector<std::string> paths;
  std::error_code ec;
  fs::recursive_directory_iterator it(worktree, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() == 0 && it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec))
      paths.push_back(it->path().lexically_relative(worktree).generic_string());
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(ContextError::make(ContextErrc::Io, "cannot read a folder of " + worktree.string() + ": " +
                                                                   ec.message()));
  return paths;
}

// `path` as one line of "hash-object --stdin-paths": as it is, or in
// double quotes with C escapes when it holds a line feed or opens with a
// quote (git unquotes such a line).
std::string stdin_path_line(const std::string& path) {
  if (path.find('\n') == std::string::npos && !path.starts_with('"')) return path + "\n";
  std::string line = "\"";
  for (char c : path) {
    if (c == '\n') {
      line += "\\n";
    } else {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
  }
  return line + "\"\n";
}

}  // namespace

// Every (path, blob id) that a commit reachable from `tip` wrote: the
// versions the tip's side has held of each file.
ContextResult<std::set<std::pair<std::string, std::string>>> versions_in_history(const ContextStore& store,
                                                                                  std::string_view tip) {
  auto out = git_strict(seed_args(store, {"log", "--format=", "--raw", "--root", "--no-abbrev", "--no-renames", "-z",
                                          "--end-of-options", tip}));
  if (!out) return std::unexpected(out.error());
  // ":<mode> <mode> <id> <id> <status>" NUL "<path>" NUL, per change.
  std::set<std::pair<std::string, std::string>> held;
  std::string_view rest = out->stdout_bytes;
  while (!rest.empty()) {
    const std::string_view field = take_nul_field(rest);
    const std::size_t start = field.find(':');
    if (start == std::string_view::npos) continue;
    const std::string_view record = field.substr(start);
    const std::string_view path = take_nul_field(rest);
    const std::string_view id = raw_diff_new_id(record);
    if (id.empty()) continue;
    held.emplace(std::string(path), std::string(id));
  }
  return held;
}

// The blob ids git gives the work tree's files at `paths` (none written).
ContextResult<std::vector<std::string>> blob_ids_of(const ContextStore& store, const fs::path& worktree,
                                                    const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<std::string>{};
  // The paths go on standard input, one a line: a command line could not
  // hold a tree of many files.
  std::string input;
  for (const std::string& p : paths) input += stdin_path_line((worktree / p).string());
  auto out = git_strict(seed_args(store, {"hash-object", "--no-filters", "--stdin-paths"}), std::nullopt,
                        std::string_view(input));
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> ids = trimmed_lines(*out);
  if (ids.size() != paths.size())
    return std::unexpected(ContextError::make(ContextErrc::Other, "git hash-object: one id per file expected"));
  return ids;
}

ContextResult<TipTakeover> plan_tip_takeover(const ContextStore& store, const fs::path& worktree,
                                             std::string_view fetched, std::span<const TreeEntry> entries,
                                             const std::set<std::string>& keep_beside) {
  std::vector<std::string> ids;
  std::map<std::string, const TreeEntry*> tip_files;
  for (const TreeEntry& e : entries) {
    ids.push_back(e.id);
    tip_files.emplace(e.path, &e);
  }
  auto blobs = git_read_blobs(store, ids);
  if (!blobs) return std::unexpected(blobs.error());

  // Every local file, and what the tip's side has held at its path.
  auto listed = worktree_files(worktree);
  if (!listed) return std::unexpected(listed.error());
  const std::vector<std::string>& local_paths = *listed;
  auto local_ids = blob_ids_of(store, worktree, local_paths);
  if (!local_ids) return std::unexpected(local_ids.error());
  std::set<std::pair<std::string, std::string>> held_there;
  if (!local_paths.empty()) {
    auto history = versions_in_history(store, fetched);
    if (!history) return std::unexpected(history.error());
    held_there = std::move(*history);
  }

  TipTakeover plan;
  auto& [writes, removals, copies, conflicts] = plan;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < local_paths.size(); ++i) {
    const std::string& path = local_paths[i];
    seen.insert(path);
    const bool moved_on = held_there.contains({path, (*local_ids)[i]});
    auto tip = tip_files.find(path);
    if (tip == tip_files.end()) {
      // A text the tip's side held here and removed since goes; any other
      // stays, a local file of this machine's own.
      if (moved_on) removals.push_back(path);
      continue;
    }
    if (tip->second->id == (*local_ids)[i]) continue;
    const std::string& theirs = blobs->at(tip->second->id);
    std::optional<std::string> ours;
    const auto keep_ours_beside = [&] {
      writes.emplace_back(path, theirs);
      copies.emplace_back(path, conflict_copy_name(path, *ours));
      writes.emplace_back(".conflicts/" + copies.back().second, *ours);
      conflicts.push_back(path);
    };
    if (moved_on) {
      if (keep_beside.contains(path) && (ours = read_plain_file(worktree / path))) {
        keep_ours_beside();
        continue;
      }
      writes.emplace_back(path, theirs);
      continue;
    }
    ours = read_plain_file(worktree / path);
    const FileSides sides{.ours = ours, .theirs = theirs, .bases = {}};
    switch (decide_file(sides)) {
      case FileMove::Nothing:
      case FileMove::KeepOurs:
        break;
      case FileMove::TakeTheirs:
        writes.emplace_back(path, theirs);
        break;
      case FileMove::Conflict:
        keep_ours_beside();
        break;
    }
  }
  for (const auto& [path, entry] : tip_files)
    if (!seen.contains(path)) writes.emplace_back(path, blobs->at(entry->id));

  return plan;
}

ContextResult<std::vector<HeldFile>> apply_tip_takeover(const fs::path& worktree, const TipTakeover& plan) {
  std::vector<HeldFile> held;
  for (const auto& [path, text] : plan.writes) held.push_back(hold_file(worktree, path));
  for (const std::string& path : plan.removals) held.push_back(hold_file(worktree, path));
  if (auto readable = refuse_unreadable(worktree, held); !readable) return std::unexpected(readable.error());
  std::vector<std::string> targets;
  for (const auto& [path, text] : plan.writes) targets.push_back(path);
  if (auto clear = refuse_entries_in_the_way(worktree, targets); !clear) return std::unexpected(clear.error());
  for (const auto& [path, text] : plan.writes) {
    if (auto w = write_worktree_file(worktree, path, text); !w)
      return std::unexpected(put_back_after(worktree, held, w.error()));
  }
  for (const std::string& path : plan.removals) {
    if (::unlink((worktree / path).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(
          put_back_after(worktree, held, ContextError::from_errno(errno, "remove " + (worktree / path).string())));
  }
  return held;
}

ContextError put_back_after(const fs::path& worktree, const std::vector<HeldFile>& held, const ContextError& error) {
  if (auto back = put_back_held_files(worktree, held); !back)
    return ContextError::make(error.code,
                              error.message() + "; putting the work tree back failed: " + back.error().message());
  return error;
}

}  // namespace kyt::context
