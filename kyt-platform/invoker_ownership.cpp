#include "kyt-platform/invoker_ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

namespace fs = std::filesystem;

namespace {

// When this command started, on the clock file times are stamped from (the
// coarse one, which never runs ahead of them): an entry born before it was
// not made by this command.
const timespec kCommandStart = [] {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}();

// Folders deeper than this below a handed tree are left as they are.
constexpr int kMaxTreeDepth = 256;

fs::path absolute_lexical(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) return {};
  abs = abs.lexically_normal();
  if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();
  return abs;
}

// `p` is `home` or a folder above it.
bool on_the_way_to(const fs::path& p, const fs::path& home) {
  auto [in_p, in_home] = std::mismatch(p.begin(), p.end(), home.begin(), home.end());
  return in_p == p.end();
}

bool on_the_way_to_data_home(const EnvLookup& env, uid_t euid, const fs::path& made) {
  const fs::path path = absolute_lexical(made);
  if (path.empty()) return false;
  const auto home = resolve_data_home(env, euid);
  return home && on_the_way_to(path, absolute_lexical(*home));
}

int open_retrying(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The folder `p` lies in, as a path-only descriptor (the links of the path
// followed, as the caller named it); -1 with errno set.
int open_parent(const fs::path& p) {
  const fs::path parent = p.parent_path();
  return open_retrying(AT_FDCWD, parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

struct EntryFacts {
  bool ok = false;
  uid_t uid = 0;
  bool dir = false;
  bool made_here = false;  // root's, and born since this command started
};

EntryFacts facts_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return {};
  EntryFacts f;
  f.ok = true;
  f.uid = sx.stx_uid;
  f.dir = S_ISDIR(sx.stx_mode);
  // Without a birth time the last change of the entry's own facts stands in.
  const statx_timestamp born = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime : sx.stx_ctime;
  const bool since_start = born.tv_sec > kCommandStart.tv_sec ||
                           (born.tv_sec == kCommandStart.tv_sec && born.tv_nsec >= kCommandStart.tv_nsec);
  f.made_here = sx.stx_uid == 0 && since_start;
  return f;
}

// Gives the entry open at `fd` (any kind of descriptor, a path-only one
// included) to `owner`.
bool give(int fd, OwnerIds owner) {
  return ::fchownat(fd, "", owner.uid, owner.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

// The owner of what is made in the folder open at `parent_fd` as `made`: the
// invoker when that folder is theirs or `made` is on the way to the data
// home.
std::optional<OwnerIds> owner_in(int parent_fd, const fs::path& made, const SudoInvoker& invoker) {
  const OwnerIds ids{invoker.uid, invoker.gid};
  struct stat st {};
  if (::fstat(parent_fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == invoker.uid) return ids;
  if (on_the_way_to_data_home(process_env(), 0, made)) return ids;
  return std::nullopt;
}

void hand_folder_entries(int dir_fd, const SudoInvoker& invoker, int depth);

// Entry `name` of the folder open at `dir_fd`, opened without following a
// link and handed to `owner` when this command made it; a folder that is
// then the invoker's is entered when `descend` (through a descriptor of
// that very folder, never by name again).
void hand_entry(int dir_fd, const char* name, std::optional<OwnerIds> owner, const SudoInvoker& invoker, bool descend,
                int depth) {
  const UniqueFd entry(open_retrying(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) return;
  EntryFacts f = facts_of(entry.get());
  if (!f.ok) return;
  if (owner && f.made_here && give(entry.get(), *owner)) f.uid = owner->uid;
  if (!descend || !f.dir || f.uid != invoker.uid || depth >= kMaxTreeDepth) return;
  const UniqueFd folder(open_retrying(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) hand_folder_entries(folder.get(), invoker, depth + 1);
}

// Every entry of the invoker's folder open at `dir_fd`, and what lies below.
void hand_folder_entries(int dir_fd, const SudoInvoker& invoker, int depth) {
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  const OwnerIds owner{invoker.uid, invoker.gid};
  for (const std::string& name : names) hand_entry(dir_fd, name.c_str(), owner, invoker, true, depth);
}

void hand_made(const fs::path& made, bool tree) {
  if (::geteuid() != 0) return;
  const auto invoker = sudo_invoker(process_env(), 0);
  if (!invoker) return;
  const fs::path path = made.lexically_normal();
  const fs::path name = path.has_filename() ? path.filename() : path.parent_path().filename();
  if (name.empty() || name == "." || name == "..") return;
  const UniqueFd parent(open_parent(path.has_filename() ? path : path.parent_path()));
  if (!parent) return;
  // A tree in a folder that is not the invoker's is still entered when its
  // top is theirs.
  const auto owner = owner_in(parent.get(), path, *invoker);
  if (owner || tree) hand_entry(parent.get(), name.c_str(), owner, *invoker, tree, 0);
}

}  // namespace

std::optional<OwnerIds> made_path_owner(const EnvLookup& env, uid_t euid, const fs::path& made) {
  const auto invoker = sudo_invoker(env, euid);
  if (!invoker) return std::nullopt;
  const fs::path path = absolute_lexical(made);
  if (path.empty() || !path.has_parent_path()) return std::nullopt;
  const OwnerIds ids{invoker->uid, invoker->gid};
  struct stat st {};
  if (::stat(path.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == invoker->uid) return ids;
  if (on_the_way_to_data_home(env, euid, path)) return ids;
  return std::nullopt;
}

void hand_made_path(const fs::path& made) { hand_made(made, false); }

void hand_made_file(int fd, const fs::path& made) {
  if (::geteuid() != 0) return;
  const EntryFacts f = facts_of(fd);
  if (!f.ok || !f.made_here) return;
  const auto owner = made_path_owner(process_env(), 0, made);
  if (owner) (void)give(fd, *owner);
}

void hand_made_tree(const fs::path& root) { hand_made(root, true); }

bool hand_made_dir_to(const fs::path& dir, OwnerIds owner) {
  const UniqueFd fd(open_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  const EntryFacts f = facts_of(fd.get());
  if (!f.ok) return false;
  if (!f.made_here) return true;
  return give(fd.get(), owner);
}

int open_made(const fs::path& path, int flags, mode_t mode) {
  const int fd = open_retrying(AT_FDCWD, path.c_str(), flags | O_NONBLOCK, mode);
  if (fd >= 0 && (flags & O_CREAT) != 0) hand_made_file(fd, path);
  return fd;
}

bool copy_file_made(const fs::path& from, const fs::path& to, fs::copy_options options, std::error_code& ec) {
  const bool copied = fs::copy_file(from, to, options, ec);
  if (!ec) hand_made_path(to);
  return copied;
}

MadeDirs make_dirs_with_mode(const fs::path& dir, mode_t mode, bool exact) {
  MadeDirs out;
  if (dir.empty()) {
    out.err = ENOENT;
    return out;
  }
  const fs::path path = dir.lexically_normal();
  const auto invoker = ::geteuid() == 0 ? sudo_invoker(process_env(), 0) : std::nullopt;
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
    const bool made = ::mkdirat(at.get(), part.c_str(), mode) == 0;
    if (!made && errno != EEXIST) {
      out.err = errno;
      return out;
    }
    // A folder below one made here is never reached through a link: one
    // swapped in meanwhile is refused.
    const int follow = made || made_above ? O_NOFOLLOW : 0;
    // A folder that was there may be one this process can only pass through.
    const int access = made ? O_RDONLY : O_PATH;
    UniqueFd next(open_retrying(at.get(), part.c_str(), access | O_DIRECTORY | O_CLOEXEC | follow));
    if (!next) {
      out.err = errno == ELOOP ? ENOTDIR : errno;
      return out;
    }
    if (made) {
      // The umask may have taken bits away.
      if (exact && ::fchmod(next.get(), mode) != 0) {
        out.err = errno;
        return out;
      }
      if (invoker) {
        if (const auto owner = owner_in(at.get(), so_far, *invoker); owner && facts_of(next.get()).made_here) {
          (void)give(next.get(), *owner);
        }
      }
    }
    made_above = made_above || made;
    out.made = made;
    at = std::move(next);
  }
  return out;
}

std::optional<std::string> foreign_data_home_refusal(const EnvLookup& env, uid_t euid) {
  if (euid != 0 || sudo_invoker(env, euid)) return std::nullopt;
  const auto home = resolve_data_home(env, euid);
  if (!home) return std::nullopt;
  struct stat st {};
  if (::stat(home->c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  std::string who = "uid " + std::to_string(st.st_uid);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    who = std::string(found->pw_name) + " (" + who + ")";
  }
  return "ELEVATED_FOREIGN_HOME: the data home " + home->string() + " belongs to " + who +
         ", and this command runs as root without sudo naming that user, so what it made there would be root's "
         "and unusable to them — run it as that user, or through sudo from their shell";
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
  while (::stat(at.c_str(), &st) != 0) {
    if (errno == EACCES) {
      reached = false;
      break;
    }
    if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
  if (reached && S_ISDIR(st.st_mode) && ::access(at.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  const uid_t uid = ::getuid();
  std::string who = "uid " + std::to_string(uid);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    who = std::string(found->pw_name) + " (" + who + ")";
  }
  const std::string why = !reached     ? "is out of reach of " + who + ": a folder on the way to it is not theirs to enter"
                          : at == path ? "is not writable by " + who
                                       : "cannot be made by " + who + ": " + at.string() + " is not theirs to write";
  return "ELEVATED_FOREIGN_HOME: the data home " + path.string() + " " + why +
         ", and a command run through sudo works as the user who ran it — name a data home of theirs in KYT_HOME, "
         "or leave KYT_HOME unset";
}

bool make_dirs(const fs::path& dir, std::error_code& ec) {
  const MadeDirs made = make_dirs_with_mode(dir, 0777, false);
  ec = made.err == 0 ? std::error_code() : std::error_code(made.err, std::generic_category());
  return made.err == 0 && made.made;
}

}  // namespace kyt::platform
