/*
 * Copies the environment list and applies the overrides to the copy one at a time, so of two
 * overrides with the same name the later one wins.
 */
#include "kyt-platform/environment_block.h"

#include <string_view>

namespace kyt::platform {
namespace {

// The view points into the string behind `entry` and must not outlive it.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> merge_environment_block(std::span<const std::string> entries,
                                                 std::span<const EnvOverride> overrides) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    if (e.empty()) break;
    out.push_back(e);
  }
  for (const EnvOverride& o : overrides) {
    std::erase_if(out, [&](const std::string& e) { return name_of(e) == o.name; });
    out.push_back(o.name + "=" + o.value);
  }
  return out;
}

}  // namespace kyt::platform
