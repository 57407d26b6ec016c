/*
 * Works out the folder that holds the user's state and creates private folders and files. Lookups
 * go through an `EnvLookup`, so the same resolution runs on the real environment or on a made-up
 * one; `data_home` supplies the real one and `ensure_data_home` also creates the result. Nothing
 * is cached, so a process that wants a relative KYT_HOME pinned must call `absolutize_kyt_home`
 * before it looks the folder up or changes its current folder.
 */
#include "kyt-platform/data_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kyt-platform/bounded_echo.h"
#include "kyt-platform/invoker_ownership.h"

namespace kyt::platform {

namespace fs = std::filesystem;

namespace {

// $XDG_DATA_HOME/kyt-core when XDG_DATA_HOME is set and not empty; nullopt
// when it is not. A relative value names no data home: refused, rather than
// quietly using another.
PlatformResult<std::optional<fs::path>> from_xdg(const EnvLookup& env) {
  auto xdg = non_empty_env(env, "XDG_DATA_HOME");
  // Success holding an empty optional means "not set, try the next source", which the caller must
  // tell apart from the error below.
  if (!xdg) return std::optional<fs::path>();
  // Indexing is fine because the value is not empty. "~/data" is refused too: no shell expands it
  // here.
  if ((*xdg)[0] != '/') {
    return std::unexpected(PlatformError::make(
        PlatformErrc::Unresolved, "DATA_HOME_UNSET: XDG_DATA_HOME is the relative path \"" + bounded_echo(*xdg) +
                                      "\", which names no data home: set it to an absolute folder, or set KYT_HOME "
                                      "(the data home itself)"));
  }
  return std::optional<fs::path>(fs::path(*xdg) / "kyt-core");
}

fs::path under_home(const fs::path& home) {
  return home / ".local" / "share" / "kyt-core";
}

}  // namespace

std::optional<std::string> non_empty_env(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // `getenv` needs a terminated string, which a `string_view` does not promise, hence the
    // temporary copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

PlatformResult<fs::path> resolve_data_home(const EnvLookup& env, uid_t /*euid*/) {
  if (auto home = non_empty_env(env, "KYT_HOME")) return fs::path(*home);
  auto xdg = from_xdg(env);
  // A refused XDG_DATA_HOME ends the search here; falling through to HOME would silently pick
  // another folder.
  if (!xdg) return std::unexpected(xdg.error());
  if (*xdg) return **xdg;
  if (auto home = non_empty_env(env, "HOME")) return under_home(*home);
  return std::unexpected(PlatformError::make(
      PlatformErrc::Unresolved, std::string(kNoDataHomeText)));
}

PlatformResult<fs::path> data_home() { return resolve_data_home(process_env(), ::geteuid()); }

PlatformResult<void> create_private_dir_all(const fs::path& dir) {
  if (dir.empty()) return std::unexpected(PlatformError::make(PlatformErrc::InvalidInput, "empty folder path"));
  const MadeDirs made = make_dirs_with_mode(dir, 0700, true);
  // Handled apart from other errors so that the caller gets AlreadyExists and a message naming the
  // path in the way.
  if (made.err == ENOTDIR) {
    return std::unexpected(PlatformError{PlatformErrc::AlreadyExists, ENOTDIR, made.at.string() + " is not a folder"});
  }
  if (made.err != 0) return std::unexpected(PlatformError::from_errno(made.err, "cannot make " + made.at.string()));
  return {};
}

PlatformResult<fs::path> ensure_data_home() {
  auto home = data_home();
  if (!home) return home;
  if (auto made = create_private_dir_all(*home); !made) return std::unexpected(made.error());
  return home;
}

PlatformResult<void> touch_private_file(const fs::path& file) {
  int fd = open_made(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(PlatformError::last_os_error());
  // The umask may have taken bits away, and an older file may be wider.
  const int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  ::close(fd);
  // `err` was taken before `close`, which may change `errno`.
  if (err != 0) return std::unexpected(PlatformError::from_errno(err));
  return {};
}

PlatformResult<bool> tighten_owned_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(PlatformError::last_os_error());
  // `lstat` does not follow links, so a symbolic link to a folder counts as no folder and is left
  // alone.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return false;
  // Keeps the owner's bits and the set-id and sticky bits: 0755 becomes 0700, and 02750 becomes
  // 02700.
  if (::chmod(dir.c_str(), st.st_mode & 07700) != 0) return std::unexpected(PlatformError::last_os_error());
  return true;
}

PlatformResult<void> absolutize_kyt_home() {
  const char* value = std::getenv("KYT_HOME");
  if (value == nullptr || *value == '\0' || *value == '/') return {};
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(value), ec);
  if (ec) {
    return std::unexpected(PlatformError::make(PlatformErrc::InvalidInput,
                                               std::string("KYT_HOME is the relative path ") + value +
                                                   " and the current folder cannot be read: " + ec.message()));
  }
  // Purely textual: "." and ".." are folded without looking at the disk, so symbolic links are not
  // resolved.
  absolute = absolute.lexically_normal();
  // A trailing slash leaves an empty last component: "./x/" in /w becomes "/w/x/", and its parent
  // path is "/w/x". The first test leaves a bare "/" as it is.
  if (absolute.has_relative_path() && !absolute.has_filename()) absolute = absolute.parent_path();
  // Once this is set, a second call sees a leading "/" and returns early.
  if (::setenv("KYT_HOME", absolute.c_str(), 1) != 0) return std::unexpected(PlatformError::last_os_error());
  return {};
}

}  // namespace kyt::platform
