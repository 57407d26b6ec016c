/*
 * Derives sibling names of installed files and deletes the ".new" ones, taking errors as codes so
 * that a failed removal neither throws nor ends the loop.
 */
#include "kyt-daemon/staged_swap_cleanup.h"

#include <system_error>

namespace kyt::daemon {

std::filesystem::path suffixed_sibling(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path name = path.filename();
  name += ".";
  name += suffix;
  return path.parent_path() / name;
}

void remove_staged_copies(std::span<const SwapEntry> entries) {
  for (const SwapEntry& entry : entries) {
    std::error_code ignored;
    std::filesystem::remove(suffixed_sibling(entry.target, "new"), ignored);
  }
}

}  // namespace kyt::daemon
