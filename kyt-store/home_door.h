#pragma once
// The one door to the data home and the runtime folder. Every read, listing
// and write of a path below either goes through here: each is reached by
// descriptor from the root, one folder at a time, never through a
// symbolic link below the root (what a link leads to lies outside and is
// never read, listed or written), and each answer is present, absent, or
// cannot be read naming the path and the error, never "empty" for the
// last. A link where a folder or record belongs is named in one line:
// "<path> is a link; kyt does not follow links inside its data home".
//
// A path outside both roots (a test's own folder, the install folder) is
// reached as given, its folder opened once.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-platform/path_beneath.h"
#include "kyt-platform/record_file.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

// A path split at the root it lies in: the data home or the runtime folder.
struct BelowRoot {
  std::filesystem::path root;
  std::filesystem::path rest;  // relative; empty for the root itself
};

// `path` split at the data home or the runtime folder it lies in
// (lexically); nullopt when it lies in neither.
std::optional<BelowRoot> below_root(const std::filesystem::path& path);

// Whether `error` of the door says a link was met where a folder or record
// belongs (its detail is then the one line naming it).
bool is_link_error(const StoreError& error);

// The folder `dir`: its descriptor when present, nullopt when absent (or a
// file is in its place), else the error naming it: a link, or "cannot read
// <dir>: <OS error>".
StoreResult<std::optional<platform::UniqueFd>> open_home_folder(const std::filesystem::path& dir,
                                                                platform::FolderUse use = platform::FolderUse::Pass);

// Makes `dir` and every missing folder above it (0700); a link in the way
// below the root is refused and nothing is made where it leads. The error
// reads "create folder <dir>: <why>".
StoreResult<void> make_home_folder(const std::filesystem::path& dir);

// Makes the folder `dir` itself afresh (0700; the folder above it must be
// there): true when it was made here, false when anything (a folder, file
// or link) already has its name.
StoreResult<bool> make_new_home_folder(const std::filesystem::path& dir);

// The file at `path`: its bytes when present, nullopt when it or its folder
// is absent, else the error: a link in a folder's place (or, with
// RecordLinks::Refuse, at the file's own name), a file that is not a
// regular one, one past `limit`, or "read <path>: <OS error>".
StoreResult<std::optional<std::string>> read_home_file(const std::filesystem::path& path, std::size_t limit,
                                                       platform::RecordLinks links = platform::RecordLinks::Refuse);

// Replaces the file at `path` with `contents` (mode `mode` exactly; flushed
// to disk first when `durable`), written into its folder's descriptor so a
// link swapped in for a folder is never written through. The folder must
// be there. The error reads "write <path>: <why>".
StoreResult<void> write_home_file(const std::filesystem::path& path, std::string_view contents, bool durable = false,
                                  mode_t mode = 0600);

enum class EntryKind { Folder, File, Link, Other };

// Whether a regular file is at `path`, reached through the door (false
// for anything else: absent, a link, a folder, or what cannot be looked at).
bool home_file_there(const std::filesystem::path& path);

// Removes the entry at `path` when it is a file or a link (the link itself,
// never what it leads to): true when one was removed, false when nothing
// was there, else the error (a folder at `path` is EISDIR).
StoreResult<bool> remove_home_file(const std::filesystem::path& path);

// Removes `path` and everything in it, each folder reached by descriptor
// and no link followed (a link inside is removed as itself): true when
// something was removed, false when nothing was there; a link at `path` or
// in a folder's place above it is the link error, and nothing is removed.
StoreResult<bool> remove_home_tree(const std::filesystem::path& path);

// Renames the entry `from` to `to` (both reached through the door; `to` is
// replaced as rename(2) does).
StoreResult<void> rename_home_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the empty file `path` (mode 0600; one there is emptied, a link or
// FIFO at its name refused) in its folder's descriptor; the folder must be
// there.
StoreResult<void> touch_home_file(const std::filesystem::path& path);

// Whether a path with no link below its root reaches `path`'s folder: the
// link error naming the first link in the way, else nothing (also when a
// folder is absent). For what is opened by its name after the look (a
// database file).
StoreResult<void> check_home_path(const std::filesystem::path& path);

struct HomeEntry {
  std::string name;
  std::filesystem::path path;
  EntryKind kind = EntryKind::Other;  // what the entry itself is, never what a link leads to
};

// What is at `path` itself (a link is Link, never what it leads to):
// nullopt when nothing is (or a folder above it is absent), else the error
// of its folder as open_home_folder says it.
StoreResult<std::optional<EntryKind>> home_entry_kind(const std::filesystem::path& path);

// The entries of the folder `dir` in the order it gives them: none when it
// is absent, else the error of open_home_folder or of the reading.
StoreResult<std::vector<HomeEntry>> list_home_folder(const std::filesystem::path& dir);

// Says on standard error, in one line, that a scan passed over `path`
// because it is a link.
void say_link_skipped(const std::filesystem::path& path);

}  // namespace kyt::store
