#pragma once
// Paths of the node-wide transfers folder as peers name them: a relative
// path whose components are split on "/" and "\" alike, walked one folder
// at a time from the transfers folder without following a symbolic link, so
// a name can only reach something strictly inside it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-platform/unique_fd.h"

namespace kyt::brain {

// The plain names of `text` in order ("." and empty components skipped),
// or the refusal: "refused path <text as a literal>: must be root-relative"
// for a leading separator, a drive prefix ("C:x", "C:\x") or "..", and
// "refused empty path" when no name is left.
std::expected<std::vector<std::string>, std::string> resolve_transfer_path(std::string_view text);

// The refusal of `text` for a path that is not root-relative.
std::string root_relative_refusal(std::string_view text);

// The folder that holds the last of `names` (at least one), opened from
// `root` one component at a time with links refused.
struct OpenedParent {
  platform::UniqueFd dir;
  std::string leaf;  // the last name, to be opened relative to `dir`
};

// Why a walk or an open failed: a symbolic link on the way (or at the
// leaf), or the errno of the failed call.
struct WalkFailure {
  bool link = false;
  int os_error = 0;
};

// Opens the parent of `names` below `root`; with `create`, makes `root`
// and every missing folder on the way (mode 0700).
std::expected<OpenedParent, WalkFailure> open_transfer_parent(const std::filesystem::path& root,
                                                              const std::vector<std::string>& names, bool create);

// True when `name` in `dir` is a symbolic link (false when it is missing).
bool is_link_at(int dir, const std::string& name);

}  // namespace kyt::brain
