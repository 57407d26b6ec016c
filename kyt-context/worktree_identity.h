#pragma once
// Which folder the store set up as a branch's work tree. git's index of a
// work tree tells what the tree held at the commit it names, but nothing
// ties it to the folder: a folder moved away and put back after the store
// checked the branch out again (or one restored from a backup) holds the
// files of an older commit beside an index of the newest, and a commit of
// it would record the absence of every text it never saw. The record tells
// such a folder apart from the one the store set up.
//
// One record per branch, <seed>/worktree-folders/<branch>: one line
// "<dev> <inode> <birth ns> <change ns>", the last the folder's status
// change time when its files were last looked at (a record of an older
// release has no fourth number).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

// A folder as the file system tells it apart from another at the same
// path: device, inode and birth time (0 where the file system keeps none;
// the time tells apart a folder made on the inode number of one removed).
struct FolderIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t birth_ns = 0;

  bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder at `path` (a link is not followed); Io when
// it cannot be read.
ContextResult<FolderIdentity> folder_identity(const fs::path& path);

// The status change time (ctime) of the folder at `path`, in nanoseconds:
// it moves whenever an entry is made, removed or renamed in the folder or
// the folder's own times are set (as a restore with cp -a, tar or rsync -a
// does); none when it cannot be read.
std::optional<std::uint64_t> folder_change_ns(const fs::path& path);

// <seed>/worktree-folders/<branch>.
fs::path folder_record_path(const ContextStore& store, std::string_view branch);

// The folder the branch's record names; none when there is no record, or
// it cannot be read or parsed (the next write makes it whole again).
std::optional<FolderIdentity> recorded_folder(const ContextStore& store, std::string_view branch);

// The change time the branch's record holds; none when there is no record
// or it holds none.
std::optional<std::uint64_t> recorded_folder_change(const ContextStore& store, std::string_view branch);

// Records the folder at `worktree` as the one set up for the branch, with
// `change` as the change time its files were looked at (its change time
// now when none), atomically.
ContextResult<void> record_folder(const ContextStore& store, std::string_view branch, const fs::path& worktree,
                                  std::optional<std::uint64_t> change = std::nullopt);

}  // namespace kyt::context
