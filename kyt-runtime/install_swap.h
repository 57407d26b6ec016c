#pragma once
// Putting a freshly prepared folder in the place of an installed one so that
// one of the two always exists, whatever step fails.
#include <expected>
#include <filesystem>
#include <string>

namespace kyt::runtime {

// Which step of a swap failed, and why.
struct SwapError {
  enum class Step { move_aside, swap };
  Step step = Step::swap;
  std::string text;  // the OS error's text
};

// Moves `dest` (when it exists) aside to "<dest>.old[-N]", renames `staging`
// to `dest`, then deletes the old folder. When the rename fails the old
// folder is moved back. The staging folder is left to the caller.
std::expected<void, SwapError> swap_folder_into_place(const std::filesystem::path& staging,
                                                      const std::filesystem::path& dest);

}  // namespace kyt::runtime
