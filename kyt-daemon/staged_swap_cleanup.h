#pragma once
// The clean-up of a failed staged swap of installed files. A swap first
// copies every new file next to the installed file it replaces, as
// "<name>.new", then moves the installed files aside and the staged copies
// into place one by one. When a move fails and the committed entries have
// been rolled back, every entry's staged copy is deleted, so the new files of
// the failed swap leave the install folder and the old files stay in place.
#include <filesystem>
#include <span>
#include <string_view>

namespace kyt::daemon {

// One file of a staged swap.
struct SwapEntry {
  std::filesystem::path relative;  // its path relative to the staging folder
  std::filesystem::path source;    // the staged file (full path)
  std::filesystem::path target;    // the installed file it replaces (full path)
};

// The path in the folder of `path` whose last component is the old one
// followed by "." and `suffix` ("tool" and "new" give "tool.new"). Only
// computes the path.
std::filesystem::path suffixed_sibling(const std::filesystem::path& path, std::string_view suffix);

// Deletes the staged copy ("<target>.new") of every entry, in order. A copy
// that is missing or cannot be deleted is left as it is and the next entry
// is handled; nothing is reported.
void remove_staged_copies(std::span<const SwapEntry> entries);

}  // namespace kyt::daemon
