/*
 * Reads, writes and restores single files of a work tree, given by paths relative to its root. A
 * HeldFile carries the earlier state through a risky step: hold_file or hold_changed_files fills
 * it, refuse_unreadable has to run before the step, and undo_failed_step hands it to
 * put_back_held_files when the step fails. Restored text goes through write_worktree_file, which
 * checks each folder on the way down. Checks use lstat, so a symbolic link is seen as itself and
 * not as its target.
 */
#include "kyt-context/sync_worktree_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "kyt-codec/terminal_text.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/read_text_file.h"

namespace kyt::context {

std::optional<std::string> read_plain_file(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = store::read_text_file(p, store::kNoSizeBound);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

ContextResult<void> write_worktree_file(const fs::path& worktree, std::string_view path, std::string_view content) {
  fs::path dir = worktree;
  std::size_t start = 0;
  // For `a/b/c.md` the loop visits `a`, then `a/b`. `start` ends just past the last slash, leaving
  // `c.md` as the file name.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    dir /= fs::path(path.substr(start, slash - start));
    start = slash + 1;
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(ContextError::make(ContextErrc::InvalidData, "not a folder: " + dir.string()));
      }
      continue;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(ContextError::from_errno(errno, "create folder " + dir.string()));
    }
  }
  if (auto w = store::replace_file(dir / fs::path(path.substr(start)), content); !w) {
    return std::unexpected(ContextError::from_store(w.error()));
  }
  return {};
}

namespace {

// What the entry `st` at `p` is when it stands in the way of a plain file
// or of a folder of plain files; nullopt for a plain file or folder.
std::optional<std::string_view> kind_in_the_way(const fs::path& p, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    struct stat inner;
    // A `.git` of any kind counts, since a submodule or linked work tree has a file there and not
    // a folder.
    if (::lstat((p / ".git").c_str(), &inner) == 0) return "a nested repository";
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a plain file";
}

}  // namespace

std::vector<std::string> entries_in_the_way(const fs::path& worktree, std::span<const std::string> paths) {
  // Keyed by full path, so a folder in the way of many paths is reported once, and the output
  // comes out sorted.
  std::map<std::string, std::string_view> found;
  for (const std::string& path : paths) {
    std::size_t end = 0;
    while (end != std::string::npos) {
      // For `a/b.md`, `end` is 1 and then npos, so `a` is checked before the whole path. The work
      // tree's root is not checked itself, or its own `.git` would count as a nested repository.
      end = path.find('/', end == 0 ? 0 : end + 1);
      const std::string rel = path.substr(0, end);
      const fs::path entry = worktree / rel;
      struct stat st;
      if (::lstat(entry.c_str(), &st) != 0) break;  // nothing there, nor below
      if (auto kind = kind_in_the_way(entry, st)) {
        found.emplace(entry.string(), *kind);
        // Only the topmost obstacle on a path is named; nothing below it is looked at.
        break;
      }
      if (!S_ISDIR(st.st_mode)) break;  // a plain file: the merge's own plan removes it
    }
  }
  std::vector<std::string> out;
  for (const auto& [entry, kind] : found) out.push_back(entry + " (" + std::string(kind) + ")");
  return out;
}

ContextResult<void> refuse_entries_in_the_way(const fs::path& worktree, std::span<const std::string> paths) {
  const std::vector<std::string> in_the_way = entries_in_the_way(worktree, paths);
  if (in_the_way.empty()) return {};
  std::string named;
  for (const std::string& e : in_the_way) named += (named.empty() ? "" : ", ") + proto::terminal_safe_line(e);
  return std::unexpected(ContextError::make(ContextErrc::InvalidData, "entries in the way of the peer's files: " + named));
}

HeldFile hold_file(const fs::path& worktree, const std::string& path) {
  const fs::path file = worktree / path;
  HeldFile held{path, std::nullopt};
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return held;
  auto bytes = store::read_text_file(file, store::kNoSizeBound);
  if (bytes) {
    held.bytes = std::move(*bytes);
  } else {
    // Must stay distinct from an absent file: missing bytes alone would tell put_back_held_files
    // to remove what is there.
    held.unreadable = true;
    held.read_error = bytes.error().os_error;
  }
  return held;
}

ContextResult<void> refuse_unreadable(const fs::path& worktree, std::span<const HeldFile> held) {
  for (const HeldFile& h : held) {
    if (h.unreadable) return std::unexpected(ContextError::from_errno(h.read_error, "cannot read " + (worktree / h.path).string()));
  }
  return {};
}

// With `from` holding a:1, b:2, c:3 and `to` holding a:1, b:9, d:4, the paths b, c and d are held.
std::vector<HeldFile> hold_changed_files(const fs::path& worktree, std::span<const TreeEntry> from,
                                         std::span<const TreeEntry> to) {
  std::map<std::string_view, const TreeEntry*> before;
  for (const TreeEntry& e : from) before.emplace(e.path, &e);
  std::set<std::string> changed;
  for (const TreeEntry& e : to) {
    auto was = before.find(e.path);
    if (was == before.end() || was->second->id != e.id || was->second->mode != e.mode) changed.insert(e.path);
    // Matched paths are taken out, so what remains in `before` after the loop is found only in
    // `from`.
    if (was != before.end()) before.erase(was);
  }
  for (const auto& [path, entry] : before) changed.emplace(path);
  std::vector<HeldFile> held;
  for (const std::string& path : changed) {
    // Anything but a plain file or nothing is not git's to write: left alone.
    struct stat st;
    const fs::path file = worktree / path;
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
    // A path with nothing there is held too, without bytes, so that putting back removes a file
    // the step created.
    held.push_back(hold_file(worktree, path));
  }
  return held;
}

ContextResult<void> put_back_held_files(const fs::path& worktree, const std::vector<HeldFile>& held) {
  // One failure does not stop the rest from being restored; only the first is reported.
  std::optional<ContextError> first_error;
  std::vector<const HeldFile*> rewrite;
  for (const HeldFile& h : held) {
    if (h.unreadable) continue;
    const fs::path file = worktree / h.path;
    struct stat st;
    const bool present = ::lstat(file.c_str(), &st) == 0;
    if (!present && !h.bytes) continue;
    // A file that still has its held bytes is not rewritten.
    if (present && h.bytes && read_plain_file(file) == h.bytes) continue;
    if (present && !S_ISDIR(st.st_mode) && ::unlink(file.c_str()) != 0 && !first_error)
      first_error = ContextError::from_errno(errno, "remove " + file.string());
    if (h.bytes) {
      // Writing waits for the second loop. If the step turned file `a` into a folder with `a/b`,
      // `a` can be written only after `a/b` is unlinked and the emptied folder removed.
      rewrite.push_back(&h);
      continue;
    }
    // Folders made for the new file go with it when nothing else is in them.
    for (fs::path dir = file.parent_path(); dir != worktree && dir.native().starts_with(worktree.native());
         dir = dir.parent_path()) {
      // rmdir fails on a folder that still holds something, which ends the climb and keeps every
      // folder above it.
      if (::rmdir(dir.c_str()) != 0) break;
    }
  }
  for (const HeldFile* h : rewrite) {
    if (auto w = write_worktree_file(worktree, h->path, *h->bytes); !w && !first_error) first_error = w.error();
  }
  if (first_error) return std::unexpected(*first_error);
  return {};
}

ContextError undo_failed_step(const ContextStore& store, std::string_view branch, const fs::path& worktree,
                              const std::vector<HeldFile>& held, std::string_view head, const ContextError& error) {
  auto now = git_branch_tip(store, branch);
  // A tip that cannot be read is treated like one that moved: nothing is put back. An empty `head`
  // matches a branch without a tip.
  if (!now || now->value_or("") != head) return error;
  auto back = put_back_held_files(worktree, held);
  if (back) {
    // This reset moves the index to HEAD and leaves the work tree's files alone, so the text just
    // put back survives it.
    if (auto reset = git_plain({"reset", "-q"}, worktree); !reset || !git_exit_zero(*reset))
      back = std::unexpected(reset ? ContextError::make(ContextErrc::Other, "git reset: " + reset->stderr_text)
                                   : reset.error());
  }
  if (!back) {
    // The code stays that of the step's own error, so a caller that branches on it still sees why
    // the step failed.
    return ContextError::make(error.code, error.message() + "; putting the work tree back failed: " + back.error().message());
  }
  return error;
}

}  // namespace kyt::context
