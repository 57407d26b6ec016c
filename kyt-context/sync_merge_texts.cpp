/*
 * Both helpers only build text from their arguments and touch neither the store nor git.
 */
#include "kyt-context/sync_merge_texts.h"

#include <fmt/format.h>

namespace kyt::store {

std::string sync_merge_message(std::string_view branch, std::string_view commit_id) {
  // `substr` stops at the end, so an id shorter than 8 characters goes in whole.
  return fmt::format("sync merge {} <- {}", branch, commit_id.substr(0, 8));
}

std::vector<std::string> paths_outside_conflicts(std::span<const std::string> paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths)
    if (!std::string_view(p).starts_with(".conflicts")) out.push_back(p);
  return out;
}

}  // namespace kyt::store
