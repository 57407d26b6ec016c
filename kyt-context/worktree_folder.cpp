/*
 * Judges the folder at a branch's work-tree path from the file system and git's own link files,
 * without running git. The check walks down from the store root, then follows the two links that
 * tie a work tree to its registration: the folder's ".git" names the registration, and the
 * registration's "gitdir" names the folder back. Both links are read and compared by the same
 * small helpers, and refusals share one wording. Judging only reads; dropping registrations is the
 * one operation here that removes anything.
 */
#include "kyt-context/worktree_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-context/worktree_arrival.h"
#include "kyt-store/read_text_file.h"

namespace kyt::context {

namespace {

// The path named on the first line of `file` after `prefix` ("gitdir: "
// in a work tree's ".git", nothing in a registration's "gitdir"), taken
// relative to `base` when not absolute; none when unreadable or empty.
std::optional<fs::path> named_path(const fs::path& file, std::string_view prefix, const fs::path& base) {
  auto text = store::read_text_file(file);
  if (!text) return std::nullopt;
  // Without a newline, find gives npos and substr takes the whole text, so a file cut short of its
  // line end still parses.
  std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  const fs::path named(std::string(proto::trim_white_space(line)));
  if (named.empty()) return std::nullopt;
  // A relative name counts from the folder the caller passes, not from the process's current
  // folder.
  return named.is_absolute() ? named : base / named;
}

// weakly_canonical resolves the part of a path that exists and keeps the rest, so a ".git" that is
// gone can still be matched. A path that cannot be resolved equals nothing.
bool same_file_path(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

ContextError refused(const fs::path& worktree, std::string_view branch, std::string_view what) {
  return ContextError::make(
      ContextErrc::InvalidData,
      fmt::format("the work tree folder {} {}: {} is not merged or written there until its own folder is back",
                  proto::terminal_safe_line(worktree.string()), what, branch));
}

}  // namespace

// Compares against the path of ".git" without opening it, so a registration is found even when the
// work tree is gone. A "worktrees" folder that is missing or cannot be listed sets `ec` and gives
// none.
std::optional<fs::path> worktree_registration(const ContextStore& store, const fs::path& worktree) {
  const fs::path git_file = worktree / ".git";
  std::error_code ec;
  for (fs::directory_iterator it(store.seed / "worktrees", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::optional<fs::path> named = named_path(it->path() / "gitdir", "", it->path());
    if (named && same_file_path(*named, git_file)) return it->path();
  }
  return std::nullopt;
}

ContextResult<void> drop_worktree_registrations(const ContextStore& store, const fs::path& worktree) {
  // Looks again after each removal, since several registrations can name the same folder. A failed
  // removal returns at once; otherwise the same registration would be found forever.
  while (const std::optional<fs::path> registration = worktree_registration(store, worktree)) {
    std::error_code rm;
    fs::remove_all(*registration, rm);
    if (rm) return std::unexpected(ContextError::from_errno(rm.value(), "remove " + registration->string()));
  }
  return {};
}

ContextResult<WorktreeFolder> check_worktree_folder(const ContextStore& store, std::string_view branch,
                                                    const fs::path& worktree) {
  // Every folder from the store root down: a link anywhere on the way
  // leads the branch's writes somewhere else.
  const fs::path rel = worktree.lexically_relative(store.root);
  // For <root>/agents/scout the loop looks at <root>/agents, then <root>/agents/scout. The store
  // root itself is not judged, so it may be reached through a link.
  fs::path at = store.root;
  for (const fs::path& part : rel) {
    at /= part;
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the folder it leads to.
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return WorktreeFolder::Absent;
      return std::unexpected(ContextError::from_errno(errno, "cannot read the work tree folder " + at.string()));
    }
    if (S_ISLNK(st.st_mode))
      return std::unexpected(refused(worktree, branch, at == worktree ? "is a symbolic link" : "lies under a symbolic link (" + at.string() + ")"));
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(refused(worktree, branch, at == worktree ? "is not a folder" : "lies under a file (" + at.string() + ")"));
  }
  const fs::path git_file = worktree / ".git";
  struct stat st;
  if (::lstat(git_file.c_str(), &st) != 0) {
    if (errno == ENOENT) return WorktreeFolder::Unset;
    return std::unexpected(ContextError::from_errno(errno, "cannot read " + git_file.string()));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(refused(worktree, branch, "holds a repository of its own"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(worktree, branch, "holds a .git that is not a file"));
  const std::optional<fs::path> registration = named_path(git_file, "gitdir: ", worktree);
  // The registration must lie directly in this store's "worktrees", so a ".git" pointing into
  // another repository is refused before anything is read through it.
  if (!registration || !same_file_path(registration->parent_path(), store.seed / "worktrees"))
    return std::unexpected(refused(worktree, branch, "holds a work tree registered outside this store (after a move of the data home, git worktree repair mends the links)"));
  const std::optional<fs::path> back = named_path(*registration / "gitdir", "", *registration);
  if (!back) {
    // The named registration has no usable "gitdir". The folder counts as the branch's only if no
    // other registration claims it; otherwise its ".git" points at the wrong one.
    if (!worktree_registration(store, worktree)) return WorktreeFolder::Unregistered;
    return std::unexpected(refused(worktree, branch, "names a registration of the store that is not its own"));
  }
  // A move in from aside cut off before its registration was pointed at
  // the folder: the folder is the branch's own.
  if (same_file_path(*back, arriving_worktree(worktree) / ".git")) return WorktreeFolder::Unregistered;
  // With zz's tree moved to agents/scout, ".git" leads to zz's registration, whose "gitdir" still
  // says agents/zz/.git: the two differ, and the message names agents/zz.
  if (!same_file_path(*back, git_file)) {
    return std::unexpected(refused(
        worktree, branch,
        fmt::format("holds the work tree of {}", proto::terminal_safe_line(back->parent_path().string()))));
  }
  auto head = store::read_text_file(*registration / "HEAD");
  const std::string_view line = head ? proto::trim_white_space(*head) : std::string_view();
  // On a branch HEAD reads "ref: refs/heads/<branch>"; with a detached commit it has no "ref: "
  // and passes. substr(5) cuts "ref: " off for the message.
  if (line.starts_with("ref: ") && line != "ref: refs/heads/" + std::string(branch)) {
    return std::unexpected(
        refused(worktree, branch, fmt::format("has {} checked out", proto::terminal_safe_line(line.substr(5)))));
  }
  return WorktreeFolder::Registered;
}

}  // namespace kyt::context
