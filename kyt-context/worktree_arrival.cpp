#include "kyt-context/worktree_arrival.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyt-context/context_conflicts.h"
#include "kyt-context/sync_worktree_files.h"
#include "kyt-context/worktree_folder.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-store/atomic_file.h"

namespace kyt::context {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the folder open at `fd` ("." and ".." aside).
std::vector<std::string> names_in(int fd) {
  std::vector<std::string> names;
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// A path whose two sides differ in kind (a file where the other has a
// folder), with the text of the side that gives way: it becomes a conflict
// copy of that path.
using Clash = std::pair<std::string, std::string>;

// Moves each entry of folder `from` into folder `to` where its name is
// free there; a folder whose name is a folder there too is merged into it.
// Where a writer put a plain file in place of the branch's folder, the two
// are swapped in one step (the branch's folder in the work tree), and the
// writer's text is kept as a clash; where the writer put a folder in place
// of the branch's plain file, the folder stays and the branch's text is
// kept as a clash. Anything else in the way stays, and so does the entry
// left in `from`. `from_path` and `shown` are the two folders' paths, `rel`
// their path inside the work tree.
ContextResult<void> move_entries(int from, int to, const fs::path& from_path, const fs::path& shown,
                                 const std::string& rel, bool top, std::vector<Clash>& clashes) {
  for (const std::string& name : names_in(from)) {
    if (top && name == ".git") continue;
    if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) continue;
    if (errno != EEXIST) return std::unexpected(ContextError::from_errno(errno, "move into " + (shown / name).string()));
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat there;
    struct stat here;
    if (::fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (::fstatat(from, name.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(there.st_mode) && S_ISDIR(here.st_mode)) {
      if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_EXCHANGE) != 0) continue;
      // The writer's file is now where the branch's folder was.
      if (auto text = read_plain_file(from_path / name)) clashes.emplace_back(path, std::move(*text));
      continue;
    }
    if (S_ISDIR(there.st_mode) && S_ISREG(here.st_mode)) {
      if (auto text = read_plain_file(from_path / name)) clashes.emplace_back(path, std::move(*text));
      continue;
    }
    if (!S_ISDIR(there.st_mode) || !S_ISDIR(here.st_mode)) continue;
    platform::UniqueFd sub_from(::openat(from, name.c_str(), kDirFlags));
    platform::UniqueFd sub_to(::openat(to, name.c_str(), kDirFlags));
    if (!sub_from || !sub_to) continue;
    if (auto moved = move_entries(sub_from.get(), sub_to.get(), from_path / name, shown / name, path, false, clashes); !moved)
      return moved;
  }
  return {};
}

}  // namespace

fs::path arriving_worktree(const fs::path& worktree) {
  const fs::path parent = worktree.parent_path();
  return parent.parent_path() / ("." + parent.filename().string() + "-arriving") / worktree.filename();
}

ContextResult<void> clear_arriving(const ContextStore& store, const fs::path& aside) {
  if (auto dropped = drop_worktree_registrations(store, aside); !dropped) return dropped;
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (ec) return std::unexpected(ContextError::from_errno(ec.value(), "remove " + aside.string()));
  return {};
}

ContextResult<void> move_in_worktree(const ContextStore& store, const fs::path& aside, const fs::path& worktree,
                                     std::vector<std::string>* clashed) {
  struct Clear {
    const ContextStore& store;
    const fs::path& aside;
    ~Clear() { (void)clear_arriving(store, aside); }
  } const clear{store, aside};
  // A work tree moved keeps its registration naming the old place until it
  // is pointed at the new one; nothing between may see it half-moved, which
  // the work-tree lock the caller holds sees to. (git's own repair is not
  // used: it rewrites the ".git" of every other work tree too, through
  // whatever stands at their paths.)
  const std::optional<fs::path> registration = worktree_registration(store, aside);
  if (!registration)
    return std::unexpected(ContextError::make(ContextErrc::Other, "no registration names " + aside.string()));
  const auto repair = [&]() -> ContextResult<void> {
    std::error_code ec;
    const fs::path git_file = fs::absolute(worktree / ".git", ec);
    if (auto w = store::replace_file(*registration / "gitdir", git_file.string() + "\n"); !w)
      return std::unexpected(ContextError::from_store(w.error()));
    return {};
  };
  // One step when nothing is there: there is no moment a writer sees a
  // half-checked-out tree. A folder made meanwhile, even an empty one, is
  // never replaced (a writer may hold it open): the tree moves into it.
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, worktree.c_str(), RENAME_NOREPLACE) == 0) return repair();
  if (errno != ENOTEMPTY && errno != EEXIST)
    return std::unexpected(ContextError::from_errno(errno, "move into " + worktree.string()));
  platform::UniqueFd from(::open(aside.c_str(), kDirFlags));
  if (!from) return std::unexpected(ContextError::from_errno(errno, "open " + aside.string()));
  platform::UniqueFd to(::open(worktree.c_str(), kDirFlags));
  if (!to) return std::unexpected(ContextError::from_errno(errno, "open " + worktree.string()));
  std::vector<Clash> clashes;
  if (auto moved = move_entries(from.get(), to.get(), aside, worktree, "", true, clashes); !moved) return moved;
  if (::renameat2(from.get(), ".git", to.get(), ".git", RENAME_NOREPLACE) != 0)
    return std::unexpected(ContextError::from_errno(errno, "move into " + (worktree / ".git").string()));
  if (auto repaired = repair(); !repaired) return repaired;
  // The side that gave way at each clash is kept as a conflict copy, so
  // that the next commit records no text of either as removed.
  if (auto recorded = record_conflicts(store, worktree, clashes); !recorded) return std::unexpected(recorded.error());
  if (clashed)
    for (auto& [path, text] : clashes) clashed->push_back(std::move(path));
  return {};
}

}  // namespace kyt::context
