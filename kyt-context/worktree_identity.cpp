/*
 * Identifies a folder by what the file system keeps about it, and stores that per branch as one
 * line of decimal numbers. Writing takes the folder's identity and change time and replaces the
 * branch's record; reading parses the line strictly and treats a malformed one as no record. The
 * two lookups each read the file anew, so nothing is cached between calls.
 */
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
  // From "12 34" this gives 12 and leaves "34". A sign, a leading space or a number too large for
  // 64 bits gives none and leaves `rest` as it was, which read_record relies on to notice
  // leftovers.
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
  // Major number in the high 32 bits, minor in the low: 8 and 1 give 34359738369. The packing is
  // part of the record's format, so changing it would make existing records match no folder.
  FolderIdentity id{.dev = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor,
                    .ino = stx.stx_ino};
  // The mask tells whether the file system filled in the birth time; without it the field stays 0.
  if (stx.stx_mask & STATX_BTIME)
    id.birth_ns = static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1'000'000'000u + stx.stx_btime.tv_nsec;
  return id;
}

std::optional<std::uint64_t> folder_change_ns(const fs::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME, &stx) != 0 || !(stx.stx_mask & STATX_CTIME))
    return std::nullopt;
  return static_cast<std::uint64_t>(stx.stx_ctime.tv_sec) * 1'000'000'000u + stx.stx_ctime.tv_nsec;
}

fs::path folder_record_path(const ContextStore& store, std::string_view branch) {
  return store.seed / "worktree-folders" / std::string(branch);
}

namespace {

// `change` is empty for a line of three numbers.
struct FolderRecord {
  FolderIdentity folder;
  std::optional<std::uint64_t> change;
};

std::optional<FolderRecord> read_record(const ContextStore& store, std::string_view branch) {
  auto text = store::read_text_file(folder_record_path(store, branch));
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  // Each number is taken only if the one before it was, so a failure anywhere leaves `birth`
  // empty.
  const auto dev = take_number(rest);
  const auto ino = dev ? take_number(rest) : std::nullopt;
  const auto birth = ino ? take_number(rest) : std::nullopt;
  if (!birth) return std::nullopt;
  // After "1 2 3\n" the newline went as the third separator, so `rest` is empty and there is no
  // change time. A fifth number, or a fourth that is not one, leaves text behind and voids the
  // whole record.
  const auto change = rest.empty() ? std::nullopt : take_number(rest);
  if (!rest.empty()) return std::nullopt;
  return FolderRecord{FolderIdentity{*dev, *ino, *birth}, change};
}

}  // namespace

std::optional<FolderIdentity> recorded_folder(const ContextStore& store, std::string_view branch) {
  auto record = read_record(store, branch);
  if (!record) return std::nullopt;
  return record->folder;
}

std::optional<std::uint64_t> recorded_folder_change(const ContextStore& store, std::string_view branch) {
  auto record = read_record(store, branch);
  if (!record) return std::nullopt;
  return record->change;
}

ContextResult<void> record_folder(const ContextStore& store, std::string_view branch, const fs::path& worktree,
                                  std::optional<std::uint64_t> change) {
  // Taken before the identity is read and the record written, so an entry made meanwhile moves the
  // folder's time past the recorded one. A caller that looked at the files earlier passes the time
  // from then.
  if (!change) change = folder_change_ns(worktree);
  auto folder = folder_identity(worktree);
  if (!folder) return std::unexpected(folder.error());
  const fs::path path = folder_record_path(store, branch);
  if (auto made = store::create_dir_all(path.parent_path()); !made)
    return std::unexpected(ContextError::from_store(made.error()));
  // A change time that could not be read is written as 0, which keeps the line at four numbers.
  const std::string text = fmt::format("{} {} {} {}\n", folder->dev, folder->ino, folder->birth_ns, change.value_or(0));
  if (auto written = store::replace_file(path, text); !written)
    return std::unexpected(ContextError::from_store(written.error()));
  return {};
}

}  // namespace kyt::context
