#pragma once
// Walks of the perch tree: a perch is a folder holding "info.json"; child
// perches lie one level down in <perch>/nested.
#include <filesystem>
#include <string>
#include <vector>

namespace kyt::store {

// Every perch under `root`: each direct sub-folder that is a perch, followed
// by the perches directly in its "nested" folder (walked whether or not the
// sub-folder is a perch itself). Symbolic links to folders are not followed;
// unreadable folders contribute nothing. Listing order of the file system.
std::vector<std::filesystem::path> list_perch_tree(const std::filesystem::path& root);

// The names of the direct sub-folders of `folder` that are perches (no
// nested walk); names that are not UTF-8 are skipped.
std::vector<std::string> list_perch_names(const std::filesystem::path& folder);

}  // namespace kyt::store
