#pragma once
// Copying an adapter's string files out of a source folder that someone else
// may have written (a clone, an unpacked release): symbolic links are only
// followed while they stay inside the source, and the copies are private.
#include <expected>
#include <filesystem>
#include <string>

#include "kyt-runtime/runtime_error.h"

namespace kyt::runtime {

// Copies the folder tree `from` into `to` (created with its parents; folders
// 0700, files 0600 whatever the umask), replacing files of the same name. A
// symbolic link is followed only when what it leads to lies inside `confine`;
// a link leading elsewhere or nowhere, a folder reached again through a link
// (a loop), anything that is neither a file nor a folder and a file larger
// than kMaxStringFileBytes stop the copy with a text naming the entry. Returns the first failure's text.
std::expected<void, RuntimeError> copy_tree_confined(const std::filesystem::path& from,
                                                    const std::filesystem::path& to,
                                                    const std::filesystem::path& confine);

// Moves every file of the tree `from` to the same place under `to` (missing
// folders created 0700), replacing files of the same name; files of `to` that
// `from` lacks stay. Both must be on one file system. Returns the first
// failure's text; what was moved by then stays moved.
std::expected<void, RuntimeError> move_tree_into(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kyt::runtime
