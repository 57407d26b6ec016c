#pragma once
// Texts of the context store's sync merge: the message of the merge commit
// it records, and the filter that leaves the conflict-note area (every path
// beginning with ".conflicts") out of a commit's tracked paths.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::store {

// "sync merge <branch> <- <first 8 characters of the commit id>".
std::string sync_merge_message(std::string_view branch, std::string_view commit_id);

// Copies of `paths` whose text does not begin with the bytes ".conflicts",
// in their order (duplicates kept).
std::vector<std::string> paths_outside_conflicts(std::span<const std::string> paths);

}  // namespace kyt::store
