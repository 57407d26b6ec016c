/*
 * Reads, writes, lists, renames and removes entries of the data home and the runtime folder
 * without following links on the way. Most operations normalise the path, open its parent folder
 * through open_parent and then act on the bare name relative to that descriptor, so a folder
 * swapped in later under the same path does not redirect them. below_root decides which root the
 * walk starts from. Platform errors are turned into store errors whose text names the path, and
 * many operations report an absent entry as an ordinary result.
 */
#include "kyt-store/home_door.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kyt-codec/terminal_text.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-platform/runtime_dir.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

// Purely textual: "a/./b/" becomes "a/b". The trailing slash has to go, or filename() would be
// empty. The root "/" has no relative part and stays as it is.
fs::path normal(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

// `path` split at `root` when it lies in it.
std::optional<BelowRoot> split_at(const fs::path& path, const fs::path& root) {
  // A relative or empty root cannot contain the absolute paths that are compared here.
  if (root.empty() || !root.is_absolute()) return std::nullopt;
  const fs::path r = normal(root);
  const std::string& p = path.native();
  const std::string& rs = r.native();
  if (p == rs) return BelowRoot{r, {}};
  if (p.size() <= rs.size() || !p.starts_with(rs)) return std::nullopt;
  // Only the root "/" still ends in a slash after normal(), so there is no separator left to skip.
  if (rs.ends_with('/')) return BelowRoot{r, fs::path(p.substr(rs.size()))};
  // The prefix must end at a component border: with the root "/data/kyt", "/data/kyt/identity"
  // gives "identity", but "/data/kytx" is not inside.
  if (p[rs.size()] != '/') return std::nullopt;
  return BelowRoot{r, fs::path(p.substr(rs.size() + 1))};
}

// "cannot read <at>: <OS error>", the words a listing says it in.
StoreError cannot_read(const fs::path& at, int err) {
  return StoreError{StoreErrc::Io, err, 0, "cannot read " + at.string() + ": " + std::strerror(err)};
}

StoreError link_error(const fs::path& at) {
  StoreError e;
  e.code = StoreErrc::Io;
  e.os_error = ELOOP;
  e.detail = platform::link_refusal_text(at);
  return e;
}

// `error` of open_folder_beneath as the door says it.
StoreError folder_error(const platform::PlatformError& error) {
  StoreError e;
  e.code = error.code == platform::PlatformErrc::NotFound ? StoreErrc::NotFound : StoreErrc::Io;
  e.os_error = error.os_error;
  // The detail names the folder; an OS error's text follows it.
  if (error.detail.starts_with("cannot read ") && error.os_error != 0) {
    e.detail = error.detail + ": " + std::strerror(error.os_error);
  } else {
    // Link refusals and missing or non-folder components keep the detail alone; other errors use
    // the platform's full message.
    e.detail = platform::is_link_refusal(error) || error.os_error == ENOTDIR || error.os_error == ENOENT
                   ? error.detail
                   : error.message();
  }
  return e;
}

// ENOTDIR counts as absent too: below something that is not a folder, no entry can exist.
bool absent(const platform::PlatformError& error) { return error.os_error == ENOENT || error.os_error == ENOTDIR; }

// The folder `dir` through the door (not made).
platform::PlatformResult<platform::UniqueFd> open_folder(const fs::path& dir, platform::FolderUse use) {
  const fs::path d = normal(dir);
  // Below a known root the walk gets the root and the rest separately. Any other folder is passed
  // whole as its own root, with an empty rest.
  if (auto split = below_root(d)) return platform::open_folder_beneath(split->root, split->rest, use);
  return platform::open_folder_beneath(d.empty() ? fs::path(".") : d, {}, use);
}

// The folder of `path` (through the door) and the file's name in it.
struct Parent {
  platform::UniqueFd fd;
  fs::path name;
};

// Shared first step of the operations on a single entry. The caller keeps the descriptor in Parent
// open for as long as it uses the name.
platform::PlatformResult<Parent> open_parent(const fs::path& path) {
  const fs::path p = normal(path);
  fs::path name = p.filename();
  // These names denote a folder itself and not an entry in one; "/" and the empty path end here as
  // well.
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(platform::PlatformError::make(platform::PlatformErrc::InvalidInput,
                                                         "not a file path: " + path.string()));
  }
  auto fd = open_folder(p.parent_path(), platform::FolderUse::Pass);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return Parent{std::move(*fd), std::move(name)};
}

EntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

// Empties the folder `name` of `dirfd` (shown as `shown`): the errno of
// the first step that failed, 0 when it is empty.
int empty_folder(int dirfd, const char* name, const fs::path& shown, fs::path& failed_at) {
  // O_NOFOLLOW makes the open fail if a link has taken the folder's place since it was looked at.
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    failed_at = shown;
    return errno;
  }
  // On success the stream owns the descriptor and closedir closes it; on failure it must be closed
  // by hand.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    failed_at = shown;
    return err;
  }
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        err = errno;
        failed_at = shown;
      }
      break;
    }
    const std::string_view child(entry->d_name);
    if (child == "." || child == "..") continue;
    struct stat st {};
    // Some file systems give no type in the listing, and then fstatat decides. A link is never
    // taken for a folder, so the link itself is removed and its target stays.
    const bool folder = entry->d_type == DT_DIR ||
                        (entry->d_type == DT_UNKNOWN && ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode));
    if (folder) {
      // The child folder must be empty before AT_REMOVEDIR can remove it. Each level keeps its own
      // listing open during the descent.
      err = empty_folder(::dirfd(listing), entry->d_name, shown / std::string(child), failed_at);
      if (err != 0) break;
    }
    // ENOENT means that someone else removed the entry first, which is the wanted outcome.
    if (::unlinkat(::dirfd(listing), entry->d_name, folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      err = errno;
      failed_at = shown / std::string(child);
      break;
    }
  }
  ::closedir(listing);
  return err;
}

}  // namespace

std::optional<BelowRoot> below_root(const fs::path& path) {
  const fs::path p = normal(path);
  if (!p.is_absolute()) return std::nullopt;
  // An unresolvable home is passed over here, unlike in the store's data_home(), which ends the
  // process. The runtime folder is then still tried.
  if (auto home = platform::data_home()) {
    if (auto split = split_at(p, *home)) return split;
  }
  return split_at(p, platform::resolve_runtime_dir(platform::process_env(), ::getuid()));
}

// Recognises a refusal by its code and the end of its text. make_home_folder and write_home_file
// put their own words in front, so the ending survives; a change to the wording must be made here
// too.
bool is_link_error(const StoreError& error) {
  return error.code == StoreErrc::Io && error.os_error == ELOOP &&
         error.detail.ends_with(" is a link; kyt does not follow links inside its data home");
}

StoreResult<std::optional<platform::UniqueFd>> open_home_folder(const fs::path& dir, platform::FolderUse use) {
  auto fd = open_folder(dir, use);
  if (fd) return std::optional<platform::UniqueFd>(std::move(*fd));
  // An absent folder is an empty optional and not an error, so callers have three outcomes to tell
  // apart.
  if (absent(fd.error())) return std::optional<platform::UniqueFd>();
  return std::unexpected(folder_error(fd.error()));
}

StoreResult<void> make_home_folder(const fs::path& dir) {
  const fs::path d = normal(dir);
  const auto split = below_root(d);
  // An empty root is passed when the folder lies in neither known root.
  const platform::MadeDirs made = platform::make_dirs_with_mode(d, 0700, true, split ? split->root : fs::path());
  if (made.link) {
    StoreError e = link_error(made.at);
    e.detail = "create folder " + dir.string() + ": " + e.detail;
    return std::unexpected(std::move(e));
  }
  if (made.err == ENOTDIR) {
    return std::unexpected(StoreError{StoreErrc::Io, ENOTDIR, 0,
                                      "create folder " + dir.string() + ": " + made.at.string() + " is not a folder"});
  }
  if (made.err != 0) {
    return std::unexpected(StoreError::from_errno(made.err, "create folder " + dir.string() + ": cannot make " +
                                                                made.at.string()));
  }
  return {};
}

// Makes one level only: a missing parent is an error. take_endpoint_turn relies on this to leave
// an absent perch tree absent.
StoreResult<bool> make_new_home_folder(const fs::path& dir) {
  auto parent = open_parent(dir);
  if (!parent) return std::unexpected(folder_error(parent.error()));
  if (::mkdirat(parent->fd.get(), parent->name.c_str(), 0700) != 0) {
    // The name was already taken; its mode is not touched.
    if (errno == EEXIST) return false;
    return std::unexpected(StoreError::from_errno(errno, "create folder " + dir.string()));
  }
  // The umask may have taken bits away; the folder just made is opened
  // without following a link swapped in for it.
  platform::UniqueFd made(::openat(parent->fd.get(), parent->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // When the open fails, fchmod is not called, so errno belongs to the step that failed.
  if (!made || ::fchmod(made.get(), 0700) != 0) {
    return std::unexpected(StoreError::from_errno(errno, "create folder " + dir.string()));
  }
  return true;
}

StoreResult<std::optional<std::string>> read_home_file(const fs::path& path, std::size_t limit,
                                                       platform::RecordLinks links) {
  auto parent = open_parent(path);
  if (!parent) {
    // A missing parent folder means a missing file, so the caller gets an empty optional.
    if (absent(parent.error())) return std::optional<std::string>();
    return std::unexpected(folder_error(parent.error()));
  }
  auto fd = platform::open_record_at(parent->fd.get(), parent->name.c_str(), links);
  if (!fd) {
    const platform::PlatformError& e = fd.error();
    if (e.os_error == ENOENT) return std::optional<std::string>();
    // ELOOP is reported as a refused link only when links are refused; under another policy it
    // takes the general path below.
    if (e.os_error == ELOOP && links == platform::RecordLinks::Refuse) return std::unexpected(link_error(path));
    StoreError out = StoreError::make(StoreErrc::Io, platform::record_failure_text("read", path, e));
    out.os_error = e.os_error;
    return std::unexpected(std::move(out));
  }
  auto text = platform::read_open_record(fd->get(), limit);
  if (!text) {
    StoreError out = StoreError::make(StoreErrc::Io, platform::record_failure_text("read", path, text.error()));
    // Text over the limit is given EFBIG, so callers can tell it from a failed read by the error
    // number.
    out.os_error = platform::is_past_size_bound(text.error()) ? EFBIG : text.error().os_error;
    return std::unexpected(std::move(out));
  }
  return std::optional<std::string>(std::move(*text));
}

// Does not create the parent folder; a missing one is an error here, unlike in read_home_file.
StoreResult<void> write_home_file(const fs::path& path, std::string_view contents, bool durable, mode_t mode) {
  auto parent = open_parent(path);
  if (!parent) {
    StoreError e = folder_error(parent.error());
    e.detail = "write " + path.string() + ": " + e.detail;
    return std::unexpected(std::move(e));
  }
  auto written = platform::write_file_atomic_at(parent->fd.get(), parent->name, contents, durable, mode);
  if (!written) {
    StoreError e = StoreError::from_platform(written.error());
    e.detail = "write " + path.string() + ": " + e.detail;
    return std::unexpected(std::move(e));
  }
  return {};
}

// Errors count as not there, and so does a link, even one that leads to a regular file.
bool home_file_there(const fs::path& path) {
  auto kind = home_entry_kind(path);
  return kind && *kind == EntryKind::File;
}

StoreResult<bool> remove_home_file(const fs::path& path) {
  auto parent = open_parent(path);
  if (!parent) {
    if (absent(parent.error())) return false;
    return std::unexpected(folder_error(parent.error()));
  }
  // With no flags, unlinkat removes a link itself and refuses a folder.
  if (::unlinkat(parent->fd.get(), parent->name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(StoreError::from_errno(errno, "remove " + path.string()));
}

StoreResult<bool> remove_home_tree(const fs::path& path) {
  auto parent = open_parent(path);
  if (!parent) {
    if (absent(parent.error())) return false;
    return std::unexpected(folder_error(parent.error()));
  }
  struct stat st {};
  // Looks at the entry without following it, because the kind decides between refusing, emptying
  // and plain removal.
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(cannot_read(normal(path).parent_path(), errno));
  }
  // A link at the top is refused, whereas links found inside the tree are simply removed.
  if (S_ISLNK(st.st_mode)) return std::unexpected(link_error(path));
  if (S_ISDIR(st.st_mode)) {
    fs::path failed_at;
    // failed_at receives the path of the entry that stopped the removal, so the message names it
    // and not just the top.
    if (const int err = empty_folder(parent->fd.get(), parent->name.c_str(), normal(path), failed_at); err != 0) {
      return std::unexpected(StoreError::from_errno(err, "remove " + failed_at.string()));
    }
  }
  if (::unlinkat(parent->fd.get(), parent->name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    // The entry was there a moment ago and someone else finished the removal, so the answer is
    // still true.
    if (errno == ENOENT) return true;
    return std::unexpected(StoreError::from_errno(errno, "remove " + path.string()));
  }
  return true;
}

StoreResult<void> rename_home_entry(const fs::path& from, const fs::path& to) {
  auto source = open_parent(from);
  if (!source) return std::unexpected(folder_error(source.error()));
  // Both parents are open before the rename, so a bad target path fails with nothing moved.
  auto target = open_parent(to);
  if (!target) return std::unexpected(folder_error(target.error()));
  if (::renameat(source->fd.get(), source->name.c_str(), target->fd.get(), target->name.c_str()) != 0) {
    return std::unexpected(StoreError::from_errno(errno, "rename " + from.string() + " to " + to.string()));
  }
  return {};
}

StoreResult<void> touch_home_file(const fs::path& path) {
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(folder_error(parent.error()));
  // An existing file is emptied. O_NONBLOCK keeps the open from waiting on a pipe without a
  // reader, and O_NOCTTY keeps a terminal from becoming the controlling one.
  platform::UniqueFd fd(::openat(parent->fd.get(), parent->name.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  // The umask may have taken bits away, and an older file may be wider.
  if (!fd || ::fchmod(fd.get(), 0600) != 0) return std::unexpected(StoreError::from_errno(errno, "write " + path.string()));
  return {};
}

StoreResult<void> check_home_path(const fs::path& path) {
  auto parent = open_parent(path);
  // An absent folder passes, as there is no link to refuse on the way.
  if (parent || absent(parent.error())) return {};
  return std::unexpected(folder_error(parent.error()));
}

StoreResult<std::optional<EntryKind>> home_entry_kind(const fs::path& path) {
  auto parent = open_parent(path);
  if (!parent) {
    if (absent(parent.error())) return std::optional<EntryKind>();
    return std::unexpected(folder_error(parent.error()));
  }
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW lets a link be reported as Link and not as the kind of its target.
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<EntryKind>();
    // What stops a look at an entry is its folder (one that cannot be
    // searched).
    return std::unexpected(cannot_read(normal(path).parent_path(), errno));
  }
  return std::optional<EntryKind>(kind_of(st.st_mode));
}

StoreResult<std::vector<HomeEntry>> list_home_folder(const fs::path& dir) {
  std::vector<HomeEntry> out;
  auto fd = open_home_folder(dir, platform::FolderUse::Read);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // An absent folder lists as empty.
  if (!*fd) return out;
  // The descriptor is released because the stream takes it over; two owners would close it twice.
  const int own = (*fd)->release();
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    const int err = errno;
    ::close(own);
    return std::unexpected(cannot_read(dir, err));
  }
  const fs::path shown = normal(dir);
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Stays Other for sockets, pipes and devices, and also when the fstatat below fails, for
    // example because the entry has just gone.
    EntryKind kind = EntryKind::Other;
    switch (entry->d_type) {
      case DT_DIR: kind = EntryKind::Folder; break;
      case DT_REG: kind = EntryKind::File; break;
      case DT_LNK: kind = EntryKind::Link; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = kind_of(st.st_mode);
        break;
      }
      default: break;
    }
    out.push_back(HomeEntry{std::string(name), shown / std::string(name), kind});
  }
  ::closedir(listing);
  // A listing that broke off is dropped whole, so a partial one is never taken for complete.
  if (err != 0) return std::unexpected(cannot_read(dir, err));
  return out;
}

void say_link_skipped(const fs::path& path) {
  // The path may hold control characters, so the text is made fit for a terminal. The line goes
  // out in one write call whose result is ignored, since the notice is only advisory.
  const std::string line = proto::terminal_safe_line(platform::link_refusal_text(path)) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace kyt::store
