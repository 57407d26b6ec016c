/*
 * Makes folders one descriptor at a time and words the refusals for data homes that the running
 * user should not or cannot use. make_dirs_with_mode does the walking and make_dirs wraps it with
 * a std::error_code. The three refusals resolve the data home from the environment, bring it to an
 * absolute lexical path and test who owns it or what access there is; they change nothing on disk,
 * and an unresolvable data home gives no refusal. The test hook is state shared by the whole
 * process.
 */
#include "kyt-platform/invoker_ownership.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "kyt-platform/bounded_echo.h"
#include "kyt-platform/environment_folders.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

namespace fs = std::filesystem;

namespace {

// Gives an empty path when the working directory cannot be told, which callers take as nothing to
// refuse. A trailing slash is dropped ("/a/b/" becomes "/a/b"), so that parent_path() climbs a
// real level each time; "/" stays as it is.
fs::path absolute_lexical(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) return {};
  abs = abs.lexically_normal();
  if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();
  return abs;
}

int open_retrying(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Falls back to the bare "uid <n>" when the lookup fails as well as when the user is unknown.
std::string user_text(uid_t uid) {
  std::string who = "uid " + std::to_string(uid);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    who = std::string(found->pw_name) + " (" + who + ")";
  }
  return who;
}

namespace {

std::function<void(const fs::path&)>& made_dir_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

}  // namespace

void set_made_dir_hook_for_tests(std::function<void(const fs::path&)> hook) { made_dir_hook() = std::move(hook); }

int open_made(const fs::path& path, int flags, mode_t mode) {
  // O_NONBLOCK stays set on the descriptor that is handed back.
  return open_retrying(AT_FDCWD, path.c_str(), flags | O_NONBLOCK, mode);
}

bool copy_file_made(const fs::path& from, const fs::path& to, fs::copy_options options, std::error_code& ec) {
  return fs::copy_file(from, to, options, ec);
}

MadeDirs make_dirs_with_mode(const fs::path& dir, mode_t mode, bool exact, const fs::path& beneath) {
  MadeDirs out;
  if (dir.empty()) {
    out.err = ENOENT;
    return out;
  }
  const fs::path path = dir.lexically_normal();
  // O_PATH needs no read permission on the starting folder, and is enough for the mkdirat and
  // openat calls made relative to it.
  UniqueFd at(open_retrying(AT_FDCWD, path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    out.err = errno;
    out.at = path.is_absolute() ? fs::path("/") : fs::path(".");
    return out;
  }
  fs::path so_far = path.is_absolute() ? fs::path("/") : fs::path();
  bool made_above = false;
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    so_far /= part;
    out.at = so_far;
    // Making first and taking EEXIST as "already there" leaves no gap between a look and the
    // making. Whether the thing there is a folder is settled by the O_DIRECTORY open below.
    const bool made = ::mkdirat(at.get(), part.c_str(), mode) == 0;
    if (!made && errno != EEXIST) {
      out.err = errno;
      return out;
    }
    // Called between the making and the opening, so a test can swap the folder at just that
    // moment.
    if (made && made_dir_hook()) made_dir_hook()(so_far);
    // A folder below one made here is never reached through a link: one
    // swapped in meanwhile is refused.
    // Nor is one below `beneath`.
    const bool below_root = !beneath.empty() && so_far.native().size() > beneath.native().size() &&
                            so_far.native().starts_with(beneath.native()) &&
                            (beneath.native().ends_with('/') || so_far.native()[beneath.native().size()] == '/');
    // The separator test above keeps "/a/bc" from counting as below "/a/b". The comparison is on
    // text, with `so_far` already normalized, so `beneath` has to be spelled in normalized form
    // too.
    const int follow = made || made_above || below_root ? O_NOFOLLOW : 0;
    // A folder that was there may be one this process can only pass through.
    const int access = made ? O_RDONLY : O_PATH;
    // A folder made here is opened for reading because fchmod fails with EBADF on an O_PATH
    // descriptor.
    UniqueFd next(open_retrying(at.get(), part.c_str(), access | O_DIRECTORY | O_CLOEXEC | follow));
    if (!next) {
      // A refused link can show as ELOOP or ENOTDIR depending on the open flags; both are reported
      // as ENOTDIR. The error is stored before fstatat can overwrite errno, and fstatat then tells
      // a link from some other non-folder.
      out.err = errno == ELOOP ? ENOTDIR : errno;
      struct stat st {};
      out.link = out.err == ENOTDIR && ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(st.st_mode);
      return out;
    }
    // The umask may have taken bits away.
    if (made && exact && ::fchmod(next.get(), mode) != 0) {
      out.err = errno;
      return out;
    }
    // `made_above` stays true once set, while `out.made` is overwritten at each part and so ends
    // up speaking of the last one.
    made_above = made_above || made;
    out.made = made;
    at = std::move(next);
  }
  return out;
}

std::optional<std::string> foreign_data_home_refusal(const EnvLookup& env, uid_t euid) {
  // Only root is checked: it could write into another user's folder without any error to stop it.
  if (euid != 0) return std::nullopt;
  const auto home = resolve_data_home(env, euid);
  if (!home) return std::nullopt;
  const fs::path path = absolute_lexical(*home);
  if (path.empty()) return std::nullopt;
  // The data home, else the nearest folder above it that is there: what
  // would be made goes in that one.
  const auto place = foreign_place(path);
  if (!place) return std::nullopt;
  return foreign_place_line("ELEVATED_FOREIGN_HOME", "the data home", path, *place);
}

std::optional<std::string> invoker_data_home_refusal(const EnvLookup& env) {
  const auto home = resolve_data_home(env, ::geteuid());
  if (!home) return std::nullopt;
  const fs::path path = absolute_lexical(*home);
  if (path.empty()) return std::nullopt;
  // The data home, else the nearest folder above it that is there, as the
  // user reaches it (links followed, their access rights).
  fs::path at = path;
  struct stat st {};
  bool reached = true;
  // Climbs from the data home to the first folder that stat reaches. ENOENT goes one level up,
  // EACCES stops with `reached` false, and any other error, or having arrived at the root, gives
  // no refusal.
  while (::stat(at.c_str(), &st) != 0) {
    if (errno == EACCES) {
      reached = false;
      break;
    }
    if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
  // Something that is not a folder in the way is the command's own error.
  if (reached && (!S_ISDIR(st.st_mode) || ::access(at.c_str(), W_OK | X_OK) == 0)) return std::nullopt;
  // The real uid is named since access() above checks with the real ids, not the effective ones.
  const std::string who = user_text(::getuid());
  // The default wording is for a data home still to be made: with /srv/x/kyt missing and /srv/x
  // closed to writing, /srv/x is named. The two lines below replace it when the climb was cut off
  // or the data home itself exists.
  std::string why = "cannot be made by " + who + ": " + bounded_echo(at.string()) + " is not theirs to write";
  if (!reached) why = "is out of reach of " + who + ": a folder on the way to it is not theirs to enter";
  if (reached && at == path) why = "is not writable by " + who;
  return "ELEVATED_FOREIGN_HOME: the data home " + bounded_echo(path.string()) + " " + why +
         ", and a command run through sudo works as the user who ran it — name a data home of theirs in KYT_HOME, "
         "or leave KYT_HOME unset";
}

std::optional<std::string> unreadable_data_home_refusal(const EnvLookup& env, uid_t euid) {
  if (euid == 0) return std::nullopt;
  const auto home = resolve_data_home(env, euid);
  if (!home) return std::nullopt;
  const fs::path path = absolute_lexical(*home);
  if (path.empty()) return std::nullopt;
  struct stat st {};
  std::string why;
  if (::stat(path.c_str(), &st) != 0) {
    // A data home that does not exist yet is no refusal; only EACCES means that something may be
    // there unseen.
    if (errno != EACCES) return std::nullopt;
    why = "a folder on the way to it is not theirs to enter";
  } else if (!S_ISDIR(st.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) == 0) {
    return std::nullopt;
  } else {
    // Reached when either reading or entering is denied, checked with the effective ids through
    // AT_EACCESS.
    why = "it is not theirs to enter";
  }
  return "DATA_HOME_UNREADABLE: the data home " + bounded_echo(path.string()) + " cannot be read by " + user_text(euid) + " (" +
         why + ") — run kyt as the user it belongs to, or name a data home of yours in KYT_HOME";
}

bool make_dirs(const fs::path& dir, std::error_code& ec) {
  const MadeDirs made = make_dirs_with_mode(dir, 0777, false);
  ec = made.err == 0 ? std::error_code() : std::error_code(made.err, std::generic_category());
  // `made` counts only with `err` 0, since a walk that stopped still carries the value of the
  // folder before. A folder that was already there gives false with `ec` clear.
  return made.err == 0 && made.made;
}

}  // namespace kyt::platform
