/*
 * Opens a folder below a root without following links beneath it, and turns a failure into an
 * error naming the component at fault. open_folder_beneath rejects unusable paths, opens the root,
 * then tries open_in_one_call; if that fails for whatever reason, it walks from the same root
 * descriptor one component at a time, and component_failure works out what stopped the walk.
 */
#include "kyt-platform/path_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kyt::platform {

namespace fs = std::filesystem;

namespace {

int open_flags(FolderUse use) {
  // O_DIRECTORY matters to the link rule as well: with O_PATH, O_NOFOLLOW alone would hand back a
  // descriptor of the link itself instead of failing.
  return (use == FolderUse::Pass ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
}

int openat_retrying(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The whole walk in one call where the kernel has openat2; -1 when it has
// not or the walk fails (the walk by components then says why).
int open_in_one_call(int root, const fs::path& rel, FolderUse use) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(open_flags(use));
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// Why component `name` of folder `dirfd` (shown as `at`) did not open with
// errno `err`.
PlatformError component_failure(int dirfd, const char* name, const fs::path& at, int err) {
  // Looks at the entry itself, since the failed open's errno need not tell a link from a file in
  // the way. The caller passes that errno as `err` because fstatat overwrites it; the ENOENT
  // tested below is fstatat's own.
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return link_refusal(at);
    if (!S_ISDIR(st.st_mode)) return PlatformError{PlatformErrc::Io, ENOTDIR, at.string() + " is not a folder"};
  } else if (errno == ENOENT) {
    return PlatformError{PlatformErrc::NotFound, ENOENT, at.string() + " is not there"};
  }
  return PlatformError::from_errno(err, "cannot read " + at.string());
}

}  // namespace

std::string link_refusal_text(const fs::path& at) {
  return at.string() + " is a link; kyt does not follow links inside its data home";
}

PlatformError link_refusal(const fs::path& at) { return PlatformError{PlatformErrc::Unsafe, ELOOP, link_refusal_text(at)}; }

bool is_link_refusal(const PlatformError& error) {
  return error.code == PlatformErrc::Unsafe && error.os_error == ELOOP;
}

PlatformResult<UniqueFd> open_folder_beneath(const fs::path& root, const fs::path& rel, FolderUse use) {
  if (rel.is_absolute()) return std::unexpected(PlatformError::make(PlatformErrc::InvalidInput, "not below " + root.string() + ": " + rel.string()));
  for (const fs::path& part : rel) {
    if (part == "..") {
      return std::unexpected(PlatformError::make(PlatformErrc::InvalidInput, "leaves " + root.string() + ": " + rel.string()));
    }
  }
  const int root_flags = (use == FolderUse::Pass && !rel.empty() ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC;
  UniqueFd at(openat_retrying(AT_FDCWD, root.c_str(), root_flags));
  if (!at) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(PlatformError{PlatformErrc::NotFound, ENOENT, root.string() + " is not there"});
    if (err == ENOTDIR) return std::unexpected(PlatformError{PlatformErrc::Io, ENOTDIR, root.string() + " is not a folder"});
    return std::unexpected(PlatformError::from_errno(err, "cannot read " + root.string()));
  }
  // Normalizing is purely textual, which is sound only because ".." was refused above: "a/link/.."
  // would otherwise shrink to "a/" with the link never looked at. A trailing slash goes too, so
  // "a/./b/" becomes "a/b" and its last component is a real name.
  fs::path rest = rel.lexically_normal();
  if (!rest.empty() && !rest.has_filename()) rest = rest.parent_path();
  if (rest.empty() || rest == ".") return at;
  if (UniqueFd whole(open_in_one_call(at.get(), rest, use)); whole) return whole;
  fs::path shown = root;
  std::size_t left = static_cast<std::size_t>(std::distance(rest.begin(), rest.end()));
  for (const fs::path& part : rest) {
    --left;
    if (part.empty() || part == ".") continue;
    shown /= part;
    // Only the last folder is opened for the caller's use; those before it need just be passed
    // through. For a/b/c with Read, `left` is 2 and 1 at a and b, which get O_PATH, and 0 at c,
    // which gets O_RDONLY.
    const int flags = left == 0 ? open_flags(use) : open_flags(FolderUse::Pass);
    UniqueFd next(openat_retrying(at.get(), part.c_str(), flags));
    if (!next) return std::unexpected(component_failure(at.get(), part.c_str(), shown, errno));
    at = std::move(next);
  }
  return at;
}

}  // namespace kyt::platform
