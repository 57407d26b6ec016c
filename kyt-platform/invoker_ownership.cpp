#include "kyt-platform/invoker_ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kyt::platform {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

std::optional<OwnerIds> made_path_owner(const EnvLookup& env, uid_t euid, const fs::path& made) {
  const auto invoker = sudo_invoker(env, euid);
  if (!invoker) return std::nullopt;
  const fs::path path = absolute_lexical(made);
  if (path.empty() || !path.has_parent_path()) return std::nullopt;
  const OwnerIds ids{invoker->uid, invoker->gid};
  struct stat st {};
  if (::stat(path.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == invoker->uid) return ids;
  const auto home = resolve_data_home(env, euid);
  if (home && on_the_way_to(path, absolute_lexical(*home))) return ids;
  return std::nullopt;
}

void hand_made_path(const fs::path& made) {
  if (::geteuid() != 0) return;
  const auto owner = made_path_owner(process_env(), 0, made);
  if (!owner) return;
  struct stat st {};
  if (::lstat(made.c_str(), &st) != 0 || st.st_uid != 0) return;
  (void)::lchown(made.c_str(), owner->uid, owner->gid);
}

void hand_made_file(int fd, const fs::path& made) {
  if (::geteuid() != 0) return;
  const auto owner = made_path_owner(process_env(), 0, made);
  if (!owner) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != 0) return;
  (void)::fchown(fd, owner->uid, owner->gid);
}

void hand_made_tree(const fs::path& root) {
  if (::geteuid() != 0) return;
  const auto invoker = sudo_invoker(process_env(), 0);
  if (!invoker) return;
  hand_made_path(root);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != invoker->uid) return;
  // Only the invoker's folders are entered, so every entry met lies in a
  // folder of theirs: root's entries are handed over as they are met.
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const char* path = it->path().c_str();
    if (::lstat(path, &st) != 0) continue;
    if (st.st_uid == 0 && ::lchown(path, invoker->uid, invoker->gid) == 0) st.st_uid = invoker->uid;
    if (S_ISDIR(st.st_mode) && st.st_uid != invoker->uid) it.disable_recursion_pending();
  }
}

int open_made(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && (flags & O_CREAT) != 0) hand_made_file(fd, path);
  return fd;
}

bool copy_file_made(const fs::path& from, const fs::path& to, fs::copy_options options, std::error_code& ec) {
  const bool copied = fs::copy_file(from, to, options, ec);
  if (!ec) hand_made_path(to);
  return copied;
}

bool make_dirs(const fs::path& dir, std::error_code& ec) {
  // The folders that are missing now, outermost first.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  const bool made = fs::create_directories(dir, ec);
  if (ec) return made;
  std::for_each(missing.rbegin(), missing.rend(), [](const fs::path& p) { hand_made_path(p); });
  return made;
}

}  // namespace kyt::platform
