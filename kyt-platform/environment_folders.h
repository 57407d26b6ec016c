#pragma once
// The folders a command makes from what its environment names (the data
// home, the runtime folder), checked before anything is made: a path no
// system call could take, and, for root, a place of another user's.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-platform/data_home.h"

namespace kyt::platform {

// Why `path` (absolute) is past what the platform takes: "is <n> bytes
// long, past the <PATH_MAX - 1> a path may have", or "holds a name of <n>
// bytes, past the <NAME_MAX> a name may have"; nullopt when it is within.
std::optional<std::string> path_limit_problem(const std::filesystem::path& path);

// Where making `path` would put root's files in another user's place: the
// path itself, or the nearest folder above it that is there, when that
// belongs to another user than root. nullopt otherwise (also when nothing
// of it can be looked at).
struct ForeignPlace {
  std::filesystem::path at;
  uid_t owner = 0;
};
std::optional<ForeignPlace> foreign_place(const std::filesystem::path& path);

// The line of a root command that makes no folder in another user's place
// (`prefix`: "ELEVATED_FOREIGN_HOME", the data home; "ELEVATED_FOREIGN_RUNTIME",
// the runtime folder), `what` naming the folder ("the data home").
std::string foreign_place_line(std::string_view prefix, std::string_view what, const std::filesystem::path& path,
                               const ForeignPlace& place);

// What ends a command before anything is made, with its exit code.
struct FolderRefusal {
  std::string line;
  int exit_code = 2;
};

// For this process's environment `env` and effective uid `euid`: a relative
// XDG_DATA_HOME (resolve_data_home's line); a data home or runtime folder
// past the platform's path limits ("DATA_HOME_TOO_LONG: …",
// "RUNTIME_DIR_TOO_LONG: …"); for root, a runtime folder of another user's,
// or one that would be made in another user's folder
// ("ELEVATED_FOREIGN_RUNTIME: …"). Each exits 2; nullopt when none holds.
std::optional<FolderRefusal> environment_folder_refusal(const EnvLookup& env, uid_t euid);

}  // namespace kyt::platform
