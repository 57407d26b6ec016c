/*
 * Swaps a folder by two renames and undoes the first when the second fails; the old folder is
 * deleted only after the new one is in place.
 */
#include "kyt-runtime/install_swap.h"

#include <optional>

#include <fmt/format.h>

#include "kyt-platform/platform_error.h"

namespace kyt::runtime {
namespace fs = std::filesystem;
namespace {

// symlink_status does not follow links, so a dangling symlink also counts as a taken name.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

std::expected<void, SwapError> swap_folder_into_place(const fs::path& staging, const fs::path& dest) {
  std::error_code ec;
  std::optional<fs::path> aside;
  if (present(dest)) {
    for (int n = 0; !aside; ++n) {
      fs::path candidate = dest;
      candidate += n == 0 ? std::string(".old") : fmt::format(".old-{}", n);
      if (!present(candidate)) aside = candidate;
    }
    fs::rename(dest, *aside, ec);
    if (ec) return std::unexpected(SwapError{SwapError::Step::move_aside, platform::os_error_text(ec.value())});
  }
  fs::rename(staging, dest, ec);
  if (ec) {
    // The rollback below has its own error code, so the caller gets the reason the swap failed.
    const std::string why = platform::os_error_text(ec.value());
    std::error_code restore;
    if (aside) fs::rename(*aside, dest, restore);
    return std::unexpected(SwapError{SwapError::Step::swap, why});
  }
  if (aside) fs::remove_all(*aside, ec);
  return {};
}

}  // namespace kyt::runtime
