#pragma once
// The daemon's standard-error log, logs/daemon.stderr.log in the data home.
// The broker and the brain point their standard error (fd 2) at it, each
// process start headed by one line naming the role, generation and pid. The
// log is rotated to daemon.stderr.log.1 once it reaches 5 MiB: at a process
// start and, while the process runs, by a watcher that checks every few
// seconds. A process whose file was rotated away by the other daemon process
// moves over to the fresh log instead of writing into the old copy.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kyt::daemon {

// A log of this size or more is rotated.
inline constexpr std::uint64_t kStderrLogRotateBytes = 5 * 1024 * 1024;
// How often the watcher started by persist_stderr looks at the log.
inline constexpr std::chrono::milliseconds kStderrLogCheckPeriod{5'000};

// <data home>/logs/daemon.stderr.log.
std::filesystem::path stderr_log_path();

// "=== kyt <role> stderr — generation <g> — pid <pid> ===\n" (em dashes).
std::string stderr_log_header(std::string_view role, std::uint64_t generation, pid_t pid);

// Shifts daemon.stderr.log in `folder` into numbered copies, keeping `keep`
// files (the log included): with 2 it removes daemon.stderr.log.1 and renames
// the log to daemon.stderr.log.1. Failures are ignored.
void rotate_stderr_log(const std::filesystem::path& folder, unsigned keep);

// Appends `line` and a line end to the daemon log from a process that is
// not the daemon (a command telling what it did to messages), with one
// write under the log's lock, so a rotation cannot lose it; the folder and
// the log are created when missing. Failures are ignored: the log is no
// command's outcome.
void append_daemon_log_line(std::string_view line);

// Sets up the log for this process: creates <data home>/logs, rotates a log
// of 5 MiB or more, opens the log for appending, writes the header and makes
// it fd 2; then starts the watcher thread (see watch_stderr_log). Returns
// the log's path; nullopt when the folder cannot be created or the file
// opened ("STDERR_PERSIST_SKIP: could not create|open <path>: <error>" on the
// old standard error, which is then left as it was). Once fd 2 is the log,
// the broker clients' reader lines are written to it
// (BrokerClient::log_reader_lines). Call it on the main thread before other
// threads start.
std::optional<std::filesystem::path> persist_stderr(std::string_view role, std::uint64_t generation);

// persist_stderr with the log folder given, and the watcher started only
// when `watch` is true.
std::optional<std::filesystem::path> persist_stderr_in(const std::filesystem::path& log_dir, std::string_view role,
                                                       std::uint64_t generation, bool watch = true);

// What one look at the log did.
enum class StderrLogCheck {
  Unchanged,  // fd still writes to the log under its name, below the limit
  Rotated,    // the log reached the limit: rotated, fd moved to a fresh log
  Reopened,   // the log had been renamed or removed by another process: fd
              // moved to the log now under the name
  Failed,     // the fresh log could not be opened; fd left as it was
};

// One look at the log at `log_path` that descriptor `fd` appends to, under
// the log's lock file (so the broker and the brain never both rotate). When
// the file under the name is no longer fd's file, fd is pointed (dup2) at
// the one under the name; when it is fd's file and at least `limit` bytes,
// it is rotated first. After a switch the header of `role`, `generation`
// and this pid is written to the new file.
StderrLogCheck check_stderr_log(const std::filesystem::path& log_path, int fd, std::string_view role,
                                std::uint64_t generation, std::uint64_t limit = kStderrLogRotateBytes);

// Calls check_stderr_log for fd 2 every `period` until `stop` is set (the
// watcher of persist_stderr passes a flag that is never set).
void watch_stderr_log(const std::filesystem::path& log_path, std::string_view role, std::uint64_t generation,
                      std::chrono::milliseconds period, const std::atomic<bool>& stop);

}  // namespace kyt::daemon
