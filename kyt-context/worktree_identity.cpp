#include "kyt-context/worktree_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "kyt-store/atomic_file.h"
#include "kyt-store/read_text_file.h"

namespace kyt::context {

namespace {

// The unsigned decimal at the front of `rest`, which then starts after it
// and one following separator; none when there is no number there.
std::optional<std::uint64_t> take_number(std::string_view& rest) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  if (!rest.empty()) rest.remove_prefix(1);
  return value;
}

}  // namespace

ContextResult<FolderIdentity> folder_identity(const fs::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &stx) != 0)
    return std::unexpected(ContextError::from_errno(errno, "cannot read the work tree folder " + path.string()));
  FolderIdentity id{.dev = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor,
                    .ino = stx.stx_ino};
  if (stx.stx_mask & STATX_BTIME)
    id.birth_ns = static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1'000'000'000u + stx.stx_btime.tv_nsec;
  return id;
}

fs::path folder_record_path(const ContextStore& store, std::string_view branch) {
  return store.seed / "worktree-folders" / std::string(branch);
}

std::optional<FolderIdentity> recorded_folder(const ContextStore& store, std::string_view branch) {
  auto text = store::read_text_file(folder_record_path(store, branch));
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  const auto dev = take_number(rest);
  const auto ino = dev ? take_number(rest) : std::nullopt;
  const auto birth = ino ? take_number(rest) : std::nullopt;
  if (!birth || !rest.empty()) return std::nullopt;
  return FolderIdentity{*dev, *ino, *birth};
}

ContextResult<void> record_folder(const ContextStore& store, std::string_view branch, const fs::path& worktree) {
  auto folder = folder_identity(worktree);
  if (!folder) return std::unexpected(folder.error());
  const fs::path path = folder_record_path(store, branch);
  if (auto made = store::create_dir_all(path.parent_path()); !made)
    return std::unexpected(ContextError::from_store(made.error()));
  const std::string text = fmt::format("{} {} {}\n", folder->dev, folder->ino, folder->birth_ns);
  if (auto written = store::replace_file(path, text); !written)
    return std::unexpected(ContextError::from_store(written.error()));
  return {};
}

}  // namespace kyt::context
