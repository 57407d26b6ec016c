/*
 * Points a daemon process's standard error at a shared, size-limited log and keeps it there across
 * rotations. persist_stderr sets this up at process start and leaves a detached thread running
 * watch_stderr_log, which calls check_stderr_log once per period. The processes share the log and
 * its numbered copies through the file system, so rotation, reopening and outside appends each
 * take the same lock file first. The log is best effort: problems are reported on the old standard
 * error or ignored.
 */
#include "kyt-ipc/daemon_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "kyt-ipc/broker_client.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/file_lock.h"
#include "kyt-platform/platform_error.h"
#include "kyt-platform/record_file.h"
#include "kyt-platform/same_file.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogName = "daemon.stderr.log";

// Writes `text` with one write, so whole lines of the two daemon processes
// interleave and never mix; failures are ignored.
void write_all(int fd, std::string_view text) {
  // A short write is not retried, since a second write could land after another process's line.
  [[maybe_unused]] ssize_t w = ::write(fd, text.data(), text.size());
}

fs::path numbered_copy(const fs::path& folder, unsigned n) { return folder / fmt::format("{}.{}", kLogName, n); }

// The lock that keeps the broker and the brain from rotating at once.
std::optional<platform::FileLock> lock_log(const fs::path& folder) {
  // The lock is a separate file because the log itself gets renamed; a lock on the log would move
  // away with the old copy.
  auto lock = platform::FileLock::acquire(folder / fmt::format(".{}.lock", kLogName));
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

int open_log(const fs::path& path) { return platform::open_append_file(path, 0600); }

bool big_enough(const fs::path& path, std::uint64_t limit) {
  struct stat st {};
  // A missing log counts as too small, so a first start rotates nothing. A size equal to the limit
  // already counts as big enough.
  return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= limit;
}

// Points `fd` at the log under its name (created when missing) and heads
// it with this process's line; false when it cannot be opened.
bool switch_to_log(const fs::path& path, int fd, std::string_view role, std::uint64_t generation) {
  int fresh = open_log(path);
  if (fresh < 0) return false;
  // Written through the new descriptor before dup2, so the header comes ahead of whatever this
  // process sends to `fd` next. If the open failed, `fd` has not been touched.
  write_all(fresh, stderr_log_header(role, generation, ::getpid()));
  bool ok = ::dup2(fresh, fd) >= 0;
  ::close(fresh);
  return ok;
}

}  // namespace

fs::path stderr_log_path() { return store::data_home() / "logs" / std::string(kLogName); }

std::string stderr_log_header(std::string_view role, std::uint64_t generation, pid_t pid) {
  return fmt::format("=== kyt {} stderr — generation {} — pid {} ===\n", role, generation, pid);
}

void rotate_stderr_log(const fs::path& folder, unsigned keep) {
  // Errors land in `ec` and are not looked at, so a missing copy does not stop the later steps.
  // The callers here take the log's lock first.
  std::error_code ec;
  fs::remove(numbered_copy(folder, keep == 0 ? 0 : keep - 1), ec);
  // Works from the oldest copy down, so each target name is already free. With keep 3, .2 is
  // removed, .1 becomes .2 and the log becomes .1; with keep 2 the loop does not run.
  for (unsigned k = keep == 0 ? 0 : keep - 1; k >= 2; --k) {
    fs::rename(numbered_copy(folder, k - 1), numbered_copy(folder, k), ec);
  }
  const fs::path log = folder / std::string(kLogName);
  // With 0 or 1 the log is deleted and no numbered copy is made of it.
  if (keep <= 1) {
    fs::remove(log, ec);
  } else {
    fs::rename(log, numbered_copy(folder, 1), ec);
  }
}

void append_daemon_log_line(std::string_view line) {
  const fs::path path = stderr_log_path();
  if (!platform::create_private_dir_all(path.parent_path())) return;
  // Taken before the open and held to the end of the function, so the file cannot be renamed
  // between opening and writing.
  auto lock = lock_log(path.parent_path());
  const int fd = open_log(path);
  if (fd < 0) return;
  // Line and line end are joined first, so that they go out in one write.
  write_all(fd, std::string(line) + "\n");
  ::close(fd);
}

std::optional<fs::path> persist_stderr_in(const fs::path& log_dir, std::string_view role, std::uint64_t generation,
                                          bool watch) {
  if (auto made = platform::create_private_dir_all(log_dir); !made) {
    write_all(STDERR_FILENO, fmt::format("STDERR_PERSIST_SKIP: could not create {}: {}\n", log_dir.string(),
                                         made.error().message()));
    return std::nullopt;
  }
  const fs::path path = log_dir / std::string(kLogName);
  int fd = -1;
  {
    // Size check, rotation and open share one lock, so another process starting now sees either
    // the full log or the fresh one and does not rotate twice.
    auto lock = lock_log(log_dir);
    if (big_enough(path, kStderrLogRotateBytes)) rotate_stderr_log(log_dir, 2);
    fd = open_log(path);
  }
  if (fd < 0) {
    write_all(STDERR_FILENO, fmt::format("STDERR_PERSIST_SKIP: could not open {}: {}\n", path.string(),
                                         platform::os_error_text(errno)));
    return std::nullopt;
  }
  write_all(fd, stderr_log_header(role, generation, ::getpid()));
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  if (watch) {
    // The daemon process runs until it exits; so does its watcher.
    static const std::atomic<bool> never{false};
    // The thread outlives this call, so it owns copies of the path and role; a string_view could
    // dangle. The stop flag is static for the same reason.
    std::thread([path, role = std::string(role), generation] {
      watch_stderr_log(path, role, generation, kStderrLogCheckPeriod, never);
    }).detach();
  }
  return path;
}

std::optional<fs::path> persist_stderr(std::string_view role, std::uint64_t generation) {
  // Leaves `watch` at its default of true, so the watcher starts as well.
  auto path = persist_stderr_in(stderr_log_path().parent_path(), role, generation);
  // Standard error is the daemon log now: the diagnostics meant for it go there.
  if (path) BrokerClient::log_reader_lines();
  return path;
}

StderrLogCheck check_stderr_log(const fs::path& log_path, int fd, std::string_view role, std::uint64_t generation,
                                std::uint64_t limit) {
  auto lock = lock_log(log_path.parent_path());
  struct stat open_st {};
  struct stat named_st {};
  const bool have_open = ::fstat(fd, &open_st) == 0;
  // After a rename `fd` still refers to the old file, so its identity is compared with that of the
  // file now under the name.
  if (have_open && ::stat(log_path.c_str(), &named_st) == 0 && platform::same_file(named_st, open_st)) {
    if (static_cast<std::uint64_t>(named_st.st_size) < limit) return StderrLogCheck::Unchanged;
    rotate_stderr_log(log_path.parent_path(), 2);
    // The rotation has freed the name, so the open inside switch_to_log creates a new file.
    return switch_to_log(log_path, fd, role, generation) ? StderrLogCheck::Rotated : StderrLogCheck::Failed;
  }
  // Reached when the name is missing, belongs to another file, or `fd` cannot be examined. The
  // size is not checked here; a log that is too big is rotated at the next look.
  return switch_to_log(log_path, fd, role, generation) ? StderrLogCheck::Reopened : StderrLogCheck::Failed;
}

void watch_stderr_log(const fs::path& log_path, std::string_view role, std::uint64_t generation,
                      std::chrono::milliseconds period, const std::atomic<bool>& stop) {
  constexpr std::chrono::milliseconds slice{100};
  while (!stop.load()) {
    // Sleeping in slices lets a stop be noticed after about 100 ms instead of a whole period. A
    // period of 250 ms sleeps 100, 100 and 50.
    for (std::chrono::milliseconds waited{0}; waited < period && !stop.load(); waited += slice) {
      std::this_thread::sleep_for(std::min(slice, period - waited));
    }
    if (stop.load()) return;
    // The result is dropped: after Failed, the next period simply tries again.
    check_stderr_log(log_path, STDERR_FILENO, role, generation);
  }
}

}  // namespace kyt::daemon
