#pragma once
// Which side's version of one context file a sync keeps. The git history
// decides first: the versions the two branches last agreed on (the file at
// each of their merge bases) show which side changed the file since, and a
// change made on one side only is simply taken. Only a file both sides
// changed since they last agreed is ordered by the version vectors of the
// route headers, and a tie there is a conflict.
#include <optional>
#include <span>
#include <string_view>

namespace kyt::context {

enum class FileMove {
  Nothing,     // both sides hold the same bytes
  TakeTheirs,  // the peer's version replaces the local one (or removes it, when the peer has none)
  KeepOurs,    // the local version stays (or its absence, when the file was removed here)
  Conflict,    // the local version stays and the peer's is filed as a conflict copy
};

struct FileSides {
  std::optional<std::string_view> ours;    // the work tree's file; nullopt when absent
  std::optional<std::string_view> theirs;  // the peer's file; nullopt when absent
  // The file at each merge base of the two branches (nullopt: absent
  // there); empty when the branches share no history.
  std::span<const std::optional<std::string_view>> bases;
  // The work tree already holds a conflict copy of `theirs`, and the peer's
  // tree one of `ours`: both ends met the same two versions at once and each
  // kept its own. The ends then settle on the same version (the smaller
  // bytes), the other staying as the copy.
  bool copy_of_theirs_here = false;
  bool copy_of_ours_there = false;
};

FileMove decide_file(const FileSides& sides);

}  // namespace kyt::context
