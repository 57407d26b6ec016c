#pragma once
// Whether a folder that a listing reads can be read: one that is there but
// cannot be opened would otherwise list as empty.
#include <filesystem>
#include <optional>
#include <string>

namespace kyt::platform {

// "cannot read <dir>: <OS error>" when `dir` is there (or cannot be told
// to be missing) but cannot be opened and listed by this process; nullopt
// when it reads or is missing.
std::optional<std::string> unreadable_folder(const std::filesystem::path& dir);

}  // namespace kyt::platform
