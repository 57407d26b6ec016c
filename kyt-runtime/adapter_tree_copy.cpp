/*
 * Copies a folder tree entry by entry while holding symbolic links to a given folder, and merges
 * one tree into another by renaming. Copier::entry resolves and checks a link, then hands a folder
 * to Copier::folder, which calls entry for its contents, and a regular file to copy_file_private.
 * The first failure travels straight up through these calls as a text, and what was copied or
 * moved before it stays in place.
 */
#include "kyt-runtime/adapter_tree_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/platform_error.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-runtime/adapter_files.h"

namespace kyt::runtime {
namespace fs = std::filesystem;
namespace {

std::string text_of(const fs::path& p) { return proto::utf8_lossy(p.native()); }

std::string os_failure(std::string_view what, const fs::path& p, int err) {
  return fmt::format("{} {}: {}", what, text_of(p), platform::os_error_text(err));
}

// True when `p` is `root` or lies below it (both canonical).
bool inside(const fs::path& p, const fs::path& root) {
  // Compares whole path components, not characters: with root /src/a, the path /src/ab/x differs
  // at the second name and is outside, while /src/a itself uses up root and counts as inside.
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

std::string too_large(const fs::path& p) {
  return fmt::format("{} is larger than 1 MiB ({} bytes), the most a string file may hold", text_of(p),
                     kMaxStringFileBytes);
}

// Reads the regular file `from` whole and writes it as `to`, mode 0600; a
// file larger than kMaxStringFileBytes is refused.
std::expected<void, RuntimeError> copy_file_private(const fs::path& from, const fs::path& to) {
  // O_NOFOLLOW refuses a link put here since entry() looked, and O_NONBLOCK keeps the open from
  // hanging on a FIFO with no writer. Type and size are then taken from this descriptor, so they
  // describe the very file that is read.
  platform::UniqueFd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(os_failure("open", from, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure("read", from, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", text_of(from)));
  if (std::cmp_greater(st.st_size, kMaxStringFileBytes)) return std::unexpected(too_large(from));
  std::string contents;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_failure("read", from, errno));
    if (n == 0) break;
    contents.append(buf, static_cast<std::size_t>(n));
    // Checked again because the file may grow after fstat; contents passes the limit by at most
    // one buffer before the copy is refused.
    if (contents.size() > kMaxStringFileBytes) return std::unexpected(too_large(from));
  }
  if (auto written = platform::replace_file(to, contents, 0600); !written) {
    return std::unexpected(fmt::format("write {}: {}", text_of(to), written.error().message()));
  }
  return {};
}

struct Copier {
  fs::path confine;             // canonical
  std::set<fs::path> visiting;  // canonical folders on the current path

  std::expected<void, RuntimeError> folder(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    const fs::path real = fs::canonical(from, ec);
    if (ec) return std::unexpected(os_failure("read", from, ec.value()));
    // A link src/x/up that leads to src finds src already in the set, which ends what would
    // otherwise be endless recursion.
    if (!visiting.insert(real).second) {
      return std::unexpected(fmt::format("{} leads back into a folder being copied (a loop)", text_of(from)));
    }
    if (auto made = platform::create_private_dir_all(to); !made) {
      return std::unexpected(fmt::format("create {}: {}", text_of(to), made.error().message()));
    }
    fs::directory_iterator it(from, ec);
    if (ec) return std::unexpected(os_failure("list", from, ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(os_failure("list", from, ec.value()));
      if (auto r = entry(it->path(), to / it->path().filename()); !r) return r;
    }
    // A failed increment turns the iterator into the end iterator, so its error shows up here and
    // not in the loop body.
    if (ec) return std::unexpected(os_failure("list", from, ec.value()));
    // Only folders still being copied count as a loop; two sibling links to one folder each get
    // their own copy.
    visiting.erase(real);
    return {};
  }

  std::expected<void, RuntimeError> entry(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(from, ec);
    if (ec) return std::unexpected(os_failure("read", from, ec.value()));
    fs::path source = from;
    if (fs::is_symlink(st)) {
      const fs::path target = fs::canonical(from, ec);
      if (ec) return std::unexpected(fmt::format("{} is a symbolic link that leads nowhere", text_of(from)));
      if (!inside(target, confine)) {
        return std::unexpected(fmt::format("{} is a symbolic link leading outside the adapter source folder {} (to {})",
                                           text_of(from), text_of(confine), text_of(target)));
      }
      // From here on the real path is read while `to` keeps the link's name, so the result is a
      // plain copy and the O_NOFOLLOW open does not fail on the link.
      source = target;
      st = fs::status(source, ec);
      if (ec) return std::unexpected(os_failure("read", from, ec.value()));
    }
    if (fs::is_directory(st)) return folder(source, to);
    if (fs::is_regular_file(st)) return copy_file_private(source, to);
    return std::unexpected(fmt::format("{} is neither a file nor a folder", text_of(from)));
  }
};

}  // namespace

std::expected<void, RuntimeError> copy_tree_confined(const fs::path& from, const fs::path& to,
                                                    const fs::path& confine) {
  std::error_code ec;
  Copier copier;
  // inside() compares components as they stand, so confine must be canonical like the link
  // targets.
  copier.confine = fs::canonical(confine, ec);
  if (ec) return std::unexpected(os_failure("read", confine, ec.value()));
  return copier.entry(from, to);
}

// Folders are merged, not renamed, so the emptied ones stay behind in `from`.
std::expected<void, RuntimeError> move_tree_into(const fs::path& from, const fs::path& to) {
  if (auto made = platform::create_private_dir_all(to); !made) {
    return std::unexpected(fmt::format("create {}: {}", text_of(to), made.error().message()));
  }
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(os_failure("list", from, ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_failure("list", from, ec.value()));
    const fs::path target = to / it->path().filename();
    // is_directory follows links, so the second test is needed: a link to a folder is renamed as a
    // link and not entered.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (auto r = move_tree_into(it->path(), target); !r) return r;
      continue;
    }
    fs::rename(it->path(), target, ec);
    if (ec) return std::unexpected(os_failure("move into place", target, ec.value()));
  }
  if (ec) return std::unexpected(os_failure("list", from, ec.value()));
  return {};
}

}  // namespace kyt::runtime
