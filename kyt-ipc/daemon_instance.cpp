#include "kyt-ipc/daemon_instance.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "kyt-platform/atomic_file.h"
#include "kyt-platform/file_lock.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/record_file.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-proto/ipc_socket_names.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

fs::path stop_mark_path(const fs::path& home) { return home / "daemon.stop-mark"; }

fs::path launch_gate_path(const fs::path& home) { return home / "daemon.launch-gate"; }

proto::IpcResult<InstanceFiles> instance_files() {
  auto home = platform::data_home();
  if (!home) return std::unexpected(proto::IpcError::from_platform(home.error()));
  return InstanceFiles{platform::daemon_lock_path(*home), stop_mark_path(*home), launch_gate_path(*home)};
}

namespace {

// The whole of a record of the data home; empty when there is none, or it
// is not a regular file (a FIFO there reads as none, without waiting).
std::string read_whole(const fs::path& path) { return platform::read_record_or_empty(path); }

}  // namespace

std::string read_stop_mark(const fs::path& path) { return read_whole(path); }

namespace {

std::uint64_t boot_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// This boot of the machine, so a mark kept in the data home across a
// reboot is not placed on this boot's clock.
std::string boot_id() {
  std::string id = platform::read_record_or_empty("/proc/sys/kernel/random/boot_id", platform::RecordLinks::Follow);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

}  // namespace

proto::IpcResult<void> write_stop_mark(const fs::path& path) {
  if (auto written = platform::replace_file(path, fmt::format("{} {} {}", ::getpid(), boot_clock_ns(), boot_id()));
      !written) {
    return std::unexpected(proto::IpcError{proto::IpcErrc::Io,
                                           fmt::format("cannot write {}: {}", path.string(), written.error().message()),
                                           written.error().os_error});
  }
  return {};
}

std::optional<std::uint64_t> stop_mark_time(std::string_view mark) {
  const auto space = mark.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view digits = mark.substr(space + 1);
  // A mark of another boot has no time on this boot's clock.
  if (const auto boot = digits.find(' '); boot != std::string_view::npos) {
    if (digits.substr(boot + 1) != boot_id()) return std::nullopt;
    digits = digits.substr(0, boot);
  }
  std::uint64_t ns = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), ns);
  if (err != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return ns;
}

std::function<bool()> stop_came_since_start(const fs::path& path) {
  // The start in ticks since boot, rounded down: one tick later the process
  // surely ran.
  std::optional<std::uint64_t> started_ns;
  const long tick = ::sysconf(_SC_CLK_TCK);
  if (auto ticks = platform::process_start_ticks(static_cast<platform::Pid>(::getpid())); ticks && tick > 0) {
    started_ns = (*ticks + 1) * (1'000'000'000u / static_cast<std::uint64_t>(tick));
  }
  return [path, started_ns, seen = read_stop_mark(path)] {
    const std::string mark = read_stop_mark(path);
    if (mark != seen) return true;
    // A time past the clock is from before a reboot (or no time at all).
    const std::optional<std::uint64_t> marked = stop_mark_time(mark);
    return marked && started_ns && *marked > *started_ns && *marked <= boot_clock_ns();
  };
}

std::optional<platform::FileLock> close_launch_gate(const fs::path& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto gate = platform::FileLock::try_acquire(path);
    if (!gate) return std::nullopt;
    if (*gate) {
      return std::move(**gate);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LaunchPass launch_pass_at(const fs::path& gate, const fs::path& mark) {
  return [gate, mark, seen = read_stop_mark(mark)]() -> proto::IpcResult<platform::FileLock> {
    auto held = platform::FileLock::try_acquire_shared(gate);
    if (!held) return std::unexpected(proto::IpcError::from_platform(held.error()));
    if (!*held) return std::unexpected(proto::IpcError{proto::IpcErrc::Io, std::string(kStopUnderWay), 0});
    // Read with the gate held: a stop that closes it later sweeps what this
    // launch records.
    if (read_stop_mark(mark) != seen) {
      return std::unexpected(proto::IpcError{proto::IpcErrc::Io, std::string(kStoppedMeanwhile), 0});
    }
    return std::move(**held);
  };
}

LaunchPass launch_pass() {
  auto files = instance_files();
  if (!files) {
    return [error = files.error()]() -> proto::IpcResult<platform::FileLock> { return std::unexpected(error); };
  }
  return launch_pass_at(files->launch_gate, files->stop_mark);
}

bool instance_lock_held(const fs::path& path) { return platform::daemon_lock_held(path); }

proto::IpcResult<void> record_instance_holder(const fs::path& path) {
  const auto ticks = platform::process_start_ticks(static_cast<platform::Pid>(::getpid()));
  if (!ticks) return std::unexpected(proto::IpcError{proto::IpcErrc::Io, "cannot read this process's start time", 0});
  const std::string text = fmt::format("{} {}\n", ::getpid(), *ticks);
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(
        proto::IpcError::from_platform(platform::PlatformError::last_os_error("cannot open " + path.string())));
  }
  const platform::UniqueFd held(fd);
  // Written over what a previous holder left, then cut to its length: a
  // reader sees the old record, a record that does not read, or the new one.
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    return std::unexpected(
        proto::IpcError::from_platform(platform::PlatformError::last_os_error("cannot write " + path.string())));
  }
  return {};
}

namespace {

std::optional<InstanceHolder> parse_holder(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  InstanceHolder h;
  const std::string_view pid = text.substr(0, space);
  const std::string_view ticks = text.substr(space + 1);
  const auto [pid_end, pid_err] = std::from_chars(pid.data(), pid.data() + pid.size(), h.pid);
  const auto [ticks_end, ticks_err] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), h.start_ticks);
  if (pid_err != std::errc{} || pid_end != pid.data() + pid.size() || ticks_err != std::errc{} ||
      ticks_end != ticks.data() + ticks.size() || h.pid == 0) {
    return std::nullopt;
  }
  return h;
}

}  // namespace

std::optional<InstanceHolder> instance_holder(const fs::path& path) {
  if (!platform::daemon_lock_held(path)) return std::nullopt;
  const auto holder = parse_holder(read_whole(path));
  if (!holder || platform::process_start_ticks(holder->pid) != holder->start_ticks ||
      !platform::pid_alive(holder->pid)) {
    return std::nullopt;
  }
  // Read again after the checks: a holder that ended between the two looks
  // left the lock to no one, or to a new holder that records itself.
  if (!platform::daemon_lock_held(path)) return std::nullopt;
  return holder;
}

fs::path daemon_pid_file(const fs::path& home) { return home / "daemon.pid"; }

bool holder_has_served(const InstanceHolder& holder, const fs::path& pid_file) {
  return read_whole(pid_file) == std::to_string(holder.pid);
}

std::optional<std::string> sockets_record_problem(const fs::path& home) {
  auto served = platform::served_runtime_dir(home);
  if (served) return std::nullopt;
  return served.error().message();
}

fs::path stop_lock_path(const fs::path& home) { return home / "daemon.stopping"; }

std::optional<platform::FileLock> hold_stop_lock(const fs::path& path) {
  auto held = platform::FileLock::acquire(path);
  if (!held) return std::nullopt;
  return std::move(*held);
}

bool stop_under_way_at(const fs::path& path) { return platform::daemon_lock_held(path); }

fs::path finish_lock_path(const fs::path& home) { return home / "update.finishing"; }

std::optional<platform::FileLock> hold_finish_lock(const fs::path& path) {
  auto held = hold_stop_lock(path);
  if (held) (void)held->write_note("");
  return held;
}

FinishLockWait hold_finish_lock_within(const fs::path& path, std::chrono::milliseconds bound) {
  auto held = platform::FileLock::acquire_within(path, bound);
  if (!held) return {};
  if (!*held) return {std::nullopt, true};
  (void)(*held)->write_note("");
  return {std::move(*held), false};
}

bool finish_under_way_at(const fs::path& path) { return platform::daemon_lock_held(path); }

namespace {
constexpr std::string_view kTrialNote = "trial ";
}  // namespace

void note_finish_trial(const platform::FileLock& held) {
  (void)held.write_note(fmt::format("{}{}\n", kTrialNote, ::getpid()));
}

std::optional<std::uint32_t> finish_trial_holder(const fs::path& path) {
  const std::string note = read_whole(path);
  if (!note.starts_with(kTrialNote)) return std::nullopt;
  std::uint32_t pid = 0;
  const char* first = note.data() + kTrialNote.size();
  const auto [end, ec] = std::from_chars(first, note.data() + note.size(), pid);
  if (ec != std::errc() || end == first || pid == 0) return std::nullopt;
  // The note is emptied by each new holder: one read while the lock is held
  // and its writer runs is that holder's.
  if (!platform::pid_alive(pid) || !finish_under_way_at(path)) return std::nullopt;
  return pid;
}

}  // namespace kyt::daemon
