#pragma once
// The process files of a hosted shell's folder: shell.pid (its program),
// waker.pid (the waker's watcher) and waker.gaveup, and the lock that takes
// launches, relinks and teardowns of one shell in turn.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-platform/file_lock.h"
#include "kyt-shell/shell_link_error.h"

namespace kyt::shell {

inline constexpr std::string_view kShellPidFile = "shell.pid";
inline constexpr std::string_view kWakerPidFile = "waker.pid";
inline constexpr std::string_view kWakerGaveUpFile = "waker.gaveup";

// A decimal process id: white space around it trimmed, an optional leading
// "+", digits only, no overflow; nullopt otherwise. 0 is returned as 0.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

// The id a pid file holds and when it was written (Unix seconds).
struct RecordedPid {
  std::uint32_t pid = 0;
  std::uint64_t written_s = 0;
};

// The non-zero id held by <folder>/<file>; nullopt when missing, unreadable,
// unparsable or 0.
std::optional<RecordedPid> read_pid_file(const std::filesystem::path& folder, std::string_view file);

// True when the recorded process is alive and started no later than its
// file was written: an id reused by a later process does not count.
bool recorded_pid_alive(const RecordedPid& recorded);

// Writes `pid` in decimal, no line end; the system error's text otherwise.
std::expected<void, ShellLinkError> write_pid_file(const std::filesystem::path& folder, std::string_view file,
                                                std::uint32_t pid);

// Removes <folder>/<file>; failures are ignored.
void remove_shell_file(const std::filesystem::path& folder, std::string_view file);

// Kills the process tree of the program named in shell.pid when that process
// is still the one recorded. Nothing is reported.
void kill_shell_process_tree(const std::filesystem::path& folder);

// Kills a watcher named in waker.pid (when still the one recorded) and
// removes waker.pid. Nothing is reported.
void stop_waker_process(const std::filesystem::path& folder);

// Removes waker.gaveup; a missing file is no failure.
void clear_waker_gaveup(const std::filesystem::path& folder);

// The exclusive lock of one shell (<folder>/.shell.lock), held until the
// result goes; nullopt when it cannot be taken (the folder is gone).
std::optional<platform::FileLock> lock_shell_folder(const std::filesystem::path& folder);

}  // namespace kyt::shell
