#pragma once
// Replacing an install folder's files by a staged copy file by file: each
// changed file is copied next to its target, the old file moved aside, the
// copy moved in; a failure rolls everything back, and a later run cleans up
// what an interrupted one left. Swaps of one install folder take turns.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kyt::runtime {

struct SwapEntry {
  std::filesystem::path relative;   // below both roots
  std::filesystem::path staged;     // in the staging folder
  std::filesystem::path installed;  // in the install folder
};

struct CrcSwapError {
  std::error_code code;
  std::string text;
};

// The files of `staging` whose installed counterpart is missing, unreadable
// or different, sorted by relative path. A link anywhere in the staging
// folder fails the plan (it could loop or reach outside the folder).
std::expected<std::vector<SwapEntry>, CrcSwapError> plan_swap(const std::filesystem::path& staging,
                                                              const std::filesystem::path& install);

// Applies the plan: clean-up of earlier leftovers, staging of <name>.new
// copies, then commit file by file (the old file to <name>.old[-N]); a
// failure rolls back what was committed and removes the copies. Holds an
// exclusive lock on `install` for the whole swap.
std::expected<void, CrcSwapError> crc_swap_apply(const std::filesystem::path& install,
                                                 const std::vector<SwapEntry>& plan);

// "<file name>.<suffix>" in the same folder.
std::filesystem::path sibling_with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace kyt::runtime
