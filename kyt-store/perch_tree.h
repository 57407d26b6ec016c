#pragma once
// Walks of the perch tree: a perch is a folder holding "info.json"; child
// perches lie one level down in <perch>/nested.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kyt::store {

// Every perch under `root`: each direct sub-folder that is a perch, followed
// by the perches directly in its "nested" folder (walked whether or not the
// sub-folder is a perch itself). A symbolic link in a perch's place is not
// followed: it is no perch, and its path is added to `links` when given.
// Listing order of the file system. A folder of the tree that is there but
// cannot be read is "cannot read <folder>: <OS error>": the perches in it
// are not known to be none.
std::expected<std::vector<std::filesystem::path>, std::string> list_perch_tree(
    const std::filesystem::path& root, std::vector<std::filesystem::path>* links = nullptr);

// The names of the direct sub-folders of `folder` that are perches (no
// nested walk); names that are not UTF-8 are skipped. A `folder` that
// cannot be read is "cannot read <folder>: <OS error>".
std::expected<std::vector<std::string>, std::string> list_perch_names(const std::filesystem::path& folder);

}  // namespace kyt::store
