#pragma once
// Reading folders so that one that is there but cannot be read is said, not
// taken for an empty one: what cannot be read is not known to be empty.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kyt::platform {

// "cannot read <dir>: <OS error>" when `dir` is there (or cannot be told
// to be missing) but cannot be opened and listed by this process; nullopt
// when it reads or is missing.
std::optional<std::string> unreadable_folder(const std::filesystem::path& dir);

// "cannot read <file>: <OS error>" when `file` is there (or cannot be told
// to be missing) but cannot be opened for reading; nullopt when it opens or
// is missing. Never blocks on a FIFO.
std::optional<std::string> unreadable_file(const std::filesystem::path& file);

// unreadable_folder of the first folder on the way from `root` down to
// `dir` (`root` itself included) that cannot be read, so that the line
// names the folder that is closed rather than one below it; nullopt when
// every folder on the way reads or the way stops at a missing one. A `dir`
// outside `root` is looked at alone.
std::optional<std::string> unreadable_folder_on_way(const std::filesystem::path& root,
                                                    const std::filesystem::path& dir);

// The entries of `dir`, in the order the folder gives them. A folder that
// is not there (or a file in its place) has none; one that cannot be
// opened, or whose reading stops on an error, is "cannot read <dir>: <OS
// error>", never a short or empty listing.
std::expected<std::vector<std::filesystem::directory_entry>, std::string> list_folder(
    const std::filesystem::path& dir);

}  // namespace kyt::platform
