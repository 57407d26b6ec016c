#pragma once
// Where this user's kyt state lives (the data home), and creation of private
// folders in it.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-platform/platform_error.h"

namespace kyt::platform {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as an EnvLookup.
EnvLookup process_env();

// The value of variable `name`; nullopt when it is unset or empty.
std::optional<std::string> non_empty_env(const EnvLookup& env, std::string_view name);

// The data home for the given environment (the effective uid does not
// change it), computed anew on every call:
//   1. KYT_HOME when set and not empty, unchanged;
//   2. else $XDG_DATA_HOME/kyt-core when XDG_DATA_HOME is set and not empty
//      (a relative one fails, Unresolved, saying it names no data home);
//   3. else $HOME/.local/share/kyt-core when HOME is set and not empty (a
//      command run through sudo has the invoking user's HOME once it has
//      dropped to them: settle_elevation).
// Fails (Unresolved) with kNoDataHomeText when none applies. Nothing is
// created.
PlatformResult<std::filesystem::path> resolve_data_home(const EnvLookup& env, uid_t euid);

// The outcome line of a command that finds no data home, naming the three
// ways to give one; such a command exits kNoDataHomeExitCode, as a usage
// error does.
inline constexpr std::string_view kNoDataHomeText =
    "DATA_HOME_UNSET: no data home: set KYT_HOME (the data home itself), XDG_DATA_HOME (an absolute folder; the "
    "data home is then $XDG_DATA_HOME/kyt-core) or HOME (then ~/.local/share/kyt-core)";
inline constexpr int kNoDataHomeExitCode = 2;

// resolve_data_home for this process (its environment and effective uid).
PlatformResult<std::filesystem::path> data_home();

// Creates `dir` and every missing parent with mode 0700 (existing folders are
// left as they are). Succeeds when `dir` ends up a folder; fails with the OS
// error of the step that failed, or AlreadyExists when something that is not
// a folder is in the way.
PlatformResult<void> create_private_dir_all(const std::filesystem::path& dir);

// data_home(), created with create_private_dir_all; returns its path.
PlatformResult<std::filesystem::path> ensure_data_home();

// Creates `file` empty, or empties the file that is there, and gives it
// exactly mode 0600 whatever the umask. A symbolic link at `file` is refused
// (ELOOP). Returns the OS error of the step that failed.
PlatformResult<void> touch_private_file(const std::filesystem::path& file);

// Takes group and other access away from the folder `dir` (mode 0700) when
// this process's effective user owns it; another owner's folder is left as
// it is. Returns whether the mode changed, or the OS error of stat or chmod.
PlatformResult<bool> tighten_owned_dir(const std::filesystem::path& dir);

// A relative KYT_HOME is set again, once, as that path made absolute against
// the current folder, so every later lookup in this process and in the
// processes it starts (which may run elsewhere) names the same data home.
// An absolute, empty or absent KYT_HOME is left alone. Fails (InvalidInput,
// naming the variable) when the current folder cannot be read.
PlatformResult<void> absolutize_kyt_home();

}  // namespace kyt::platform
