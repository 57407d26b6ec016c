#pragma once
// The search path of what the daemon starts: every program it hosts can run
// the kyt that hosts it by name, however the daemon itself was started (a
// hook, a service or cron job running kyt by its path with a PATH of their
// own, or none at all).
#include <optional>
#include <string>
#include <string_view>

namespace kyt::platform {

// The PATH to use when `path` is the inherited one (nullopt when unset) and
// `executable` the absolute path of the running kyt: an unset or empty PATH
// becomes "/usr/local/bin:/usr/bin:/bin"; when looking up the executable's
// file name there does not find that same file first, its folder is put in
// front. Otherwise the path is unchanged.
std::string path_reaching(std::optional<std::string_view> path, std::string_view executable);

// Sets this process's PATH to path_reaching(its PATH, the started image).
// Call it before any thread starts: it changes the environment.
void put_own_folder_on_path();

}  // namespace kyt::platform
