/*
 * Turns a peer's path text into plain names and opens the folder that holds the last one.
 * resolve_transfer_path judges the text alone and must come first, since open_transfer_parent
 * needs at least one name. The walk then goes down by descriptor, opening each folder relative to
 * the one before, and returns the last folder with the leaf name still to be opened.
 */
#include "kyt-brain/transfer_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "kyt-codec/debug_escape.h"
#include "kyt-platform/data_home.h"

namespace kyt::brain {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "C:" and the like: a drive letter and a colon at the start of the text.
bool has_drive_prefix(std::string_view text) {
  if (text.size() < 2 || text[1] != ':') return false;
  const char c = text[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Opens folder `name` in `dir` without following a link; creates it first
// when missing and `create` is set.
std::expected<platform::UniqueFd, WalkFailure> open_folder_at(int dir, const std::string& name, bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // The first pass may find the folder missing and create it; the second opens it. EEXIST is
  // accepted because someone else may have made it in between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::UniqueFd fd(::openat(dir, name.c_str(), kFlags));
    if (fd) return fd;
    const int err = errno;
    // The errno is saved first, as this check makes a system call of its own. It lets a link be
    // reported as one whatever error the open gave.
    if (is_link_at(dir, name)) return std::unexpected(WalkFailure{true, ELOOP});
    if (err != ENOENT || !create || attempt > 0) return std::unexpected(WalkFailure{false, err});
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(WalkFailure{false, errno});
  }
  return std::unexpected(WalkFailure{false, ENOENT});
}

}  // namespace

std::string root_relative_refusal(std::string_view text) {
  return "refused path " + proto::debug_str(text) + ": must be root-relative";
}

std::expected<std::vector<std::string>, std::string> resolve_transfer_path(std::string_view text) {
  // Checked up front because the loop skips empty components: "/etc" would otherwise pass as
  // "etc".
  if (!text.empty() && (is_separator(text.front()) || has_drive_prefix(text)))
    return std::unexpected(root_relative_refusal(text));
  std::vector<std::string> names;
  std::size_t at = 0;
  // "a//./b\c" gives a, b and c. The last part ends at the text's size, which puts at one past it
  // and stops the loop.
  while (at <= text.size()) {
    std::size_t end = at;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view part = text.substr(at, end - at);
    // A NUL would cut the name short where it becomes a C string.
    if (part == ".." || part.find('\0') != std::string_view::npos)
      return std::unexpected(root_relative_refusal(text));
    if (!part.empty() && part != ".") names.emplace_back(part);
    at = end + 1;
  }
  if (names.empty()) return std::unexpected(std::string("refused empty path"));
  return names;
}

bool is_link_at(int dir, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::expected<OpenedParent, WalkFailure> open_transfer_parent(const std::filesystem::path& root,
                                                              const std::vector<std::string>& names, bool create) {
  // The result is ignored because the open below fails with its own errno if the root is not
  // there.
  if (create) (void)platform::create_private_dir_all(root);
  // No O_NOFOLLOW here: the root itself may be a link, and only the names below it are held to the
  // rule.
  platform::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(WalkFailure{false, errno});
  // Stops before the last name; with a single name the loop does not run and the root is the
  // parent.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = open_folder_at(dir.get(), names[i], create);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  // A missing leaf passes, so the caller can still create it in the returned folder.
  if (is_link_at(dir.get(), names.back())) return std::unexpected(WalkFailure{true, ELOOP});
  return OpenedParent{std::move(dir), names.back()};
}

}  // namespace kyt::brain
