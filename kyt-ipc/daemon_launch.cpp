/*
 * Starts the daemon in the background by trying the ladder's rungs in order and stopping at the
 * first that reports success. launch_daemon works only through LaunchDeps: it looks up the
 * executable, walks the ladder with run_rung, then reports the winner on standard error and, when
 * a path is set, in the marker file. The real run_rung is run_launch_rung, which goes through
 * systemd-run for WMI and through spawn_detached for BREAKAWAY and IN_JOB. A failed rung hands
 * over to the next, and its error reaches the caller only when it was the last. detach_console and
 * drop_pipe_stdio serve the started process, which lets go of its launcher's streams with them.
 */
#include "kyt-ipc/daemon_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kyt-codec/utf8.h"
#include "kyt-ipc/daemon_manager.h"
#include "kyt-ipc/external_command.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/de_elevation.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/process_spawn.h"

namespace kyt::daemon {

namespace {

using proto::IpcErrc;
using proto::IpcError;

IpcError other(std::string text) { return IpcError{IpcErrc::Io, std::move(text), 0}; }

// Copies the value, so the result does not hang on the environment block, which a later setenv may
// change. A variable set to nothing gives an empty text, not nullopt.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// ---- BREAKAWAY: detached through a middle process ----

// The daemon in a session of its own, re-parented at once, its streams on
// the null device.
platform::PlatformResult<std::uint32_t> spawn_breakaway(const std::string& executable,
                                                        const std::vector<std::string>& arguments) {
  platform::SpawnPlan plan;
  plan.candidates = {executable};
  // argv[0] is the program's own name by convention, so the executable goes in ahead of the
  // arguments.
  plan.argv.push_back(executable);
  plan.argv.insert(plan.argv.end(), arguments.begin(), arguments.end());
  plan.detach = true;
  auto pid = platform::spawn_program(plan);
  if (!pid) {
    const platform::SpawnFailure& f = pid.error();
    // The failed step decides the wording: pipe and fork name the call beside its errno, Lost is
    // reported without an errno, and any other step passes its errno on alone.
    switch (f.step) {
      case platform::SpawnStep::Pipe:
        return std::unexpected(platform::PlatformError::from_errno(f.err, "pipe"));
      case platform::SpawnStep::Fork:
        return std::unexpected(platform::PlatformError::from_errno(f.err, "fork"));
      case platform::SpawnStep::Lost:
        return std::unexpected(platform::PlatformError::make(platform::PlatformErrc::Io, "detached start failed"));
      default:
        return std::unexpected(platform::PlatformError::from_errno(f.err));
    }
  }
  return static_cast<std::uint32_t>(*pid);
}

// ---- IN_JOB: a plain child in its own process group ----

platform::PlatformResult<std::uint32_t> spawn_in_job(const std::string& executable,
                                                     const std::vector<std::string>& arguments) {
  platform::SpawnSpec how;
  how.program = executable;
  how.args = arguments;
  auto child = platform::ChildProcess::spawn(how);
  if (!child) return std::unexpected(platform::PlatformError::from_errno(child.error().err));
  const auto pid = static_cast<std::uint32_t>(child->pid());
  // It runs on by itself; a background thread reaps it should it end while
  // this process still runs.
  child->release();
  return pid;
}

// ---- WMI: a transient unit of the user's service manager ----

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  // systemctl ends its answer with a newline, which from_chars would leave unread. "1234\n" gives
  // 1234; "12x", a number beyond 32 bits and "0" (systemd's answer for a unit with no main
  // process) give nullopt.
  text = proto::trim_white_space(text);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

proto::IpcResult<std::uint32_t> run_wmi_rung(const std::string& exe, const std::vector<std::string>& args) {
  if (!user_service_manager_reachable()) return std::unexpected(other("WMI launch: no user service manager answers"));
  // The launching process's id keeps the unit names of commands running at the same time apart. A
  // second try by the same process uses the same name again, which --collect allows by unloading
  // the unit even when it failed.
  const std::string unit = fmt::format("kyt-daemon-launch-{}", ::getpid());
  std::vector<std::string> argv = {"--user", "--quiet", "--collect", "--unit=" + unit};
  // Names only: systemd-run copies each value from its own environment (ours),
  // so no value shows on a command line that other users can read.
  for (const std::string& entry : carried_environment(platform::current_environment())) {
    // The cut at '=' always finds one, since carried_environment drops entries without it.
    argv.push_back("--setenv=" + entry.substr(0, entry.find('=')));
  }
  // Ends systemd-run's own options, so that nothing in the daemon's command line is read as one of
  // them.
  argv.push_back("--");
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_external("systemd-run", argv, std::chrono::seconds(10), true);
  if (!run) return std::unexpected(other(std::move(run.error().message)));
  if (run->exit_code != 0) {
    const std::string err_text = proto::utf8_lossy(run->err);
    return std::unexpected(other(fmt::format("WMI launch: systemd-run {}: {}", platform::exit_words(run->exit_code),
                                             proto::trim_white_space(err_text))));
  }
  // The unit runs; its main pid is only for the outcome line (0 when the
  // manager does not tell).
  auto show = run_external("systemctl", {"--user", "show", "--property=MainPID", "--value", unit + ".service"},
                           std::chrono::seconds(5), true);
  if (show && show->exit_code == 0) {
    if (auto pid = parse_pid(show->out)) return *pid;
  }
  // Still a success: the unit was started, and an error here would make the ladder start a second
  // daemon on the next rung.
  return 0u;
}

// Truncating leaves just the latest rung's name, with no newline after it. A marker that cannot be
// opened or written is ignored, so it never fails a launch that worked.
void write_marker(const std::string& path, std::string_view name) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << name;
}

}  // namespace

std::string_view rung_name(LaunchRung rung) {
  switch (rung) {
    case LaunchRung::WMI:
      return "WMI";
    case LaunchRung::SCHTASKS:
      return "SCHTASKS";
    case LaunchRung::BREAKAWAY:
      return "BREAKAWAY";
    case LaunchRung::IN_JOB:
      return "IN_JOB";
  }
  return "IN_JOB";
}

// A forced rung fills all four places, so it is tried up to four times and no other rung stands in
// for it: "wmi" without a user service manager fails four times and gives the WMI error.
LaunchLadder launch_ladder_from(std::optional<std::string_view> forced) {
  if (forced) {
    if (*forced == "wmi") return {LaunchRung::WMI, LaunchRung::WMI, LaunchRung::WMI, LaunchRung::WMI};
    if (*forced == "schtasks") {
      return {LaunchRung::SCHTASKS, LaunchRung::SCHTASKS, LaunchRung::SCHTASKS, LaunchRung::SCHTASKS};
    }
    if (*forced == "breakaway") {
      return {LaunchRung::BREAKAWAY, LaunchRung::BREAKAWAY, LaunchRung::BREAKAWAY, LaunchRung::BREAKAWAY};
    }
    if (*forced == "injob") return {LaunchRung::IN_JOB, LaunchRung::IN_JOB, LaunchRung::IN_JOB, LaunchRung::IN_JOB};
  }
  return {LaunchRung::WMI, LaunchRung::SCHTASKS, LaunchRung::BREAKAWAY, LaunchRung::IN_JOB};
}

LaunchLadder launch_ladder() {
  const auto forced = env_text("KYT_FORCE_LAUNCH_RUNG");
  // The view points into `forced`, which lives until the call returns; the ladder holds only enum
  // values and keeps nothing of it.
  return launch_ladder_from(forced ? std::optional<std::string_view>(*forced) : std::nullopt);
}

std::vector<std::string> daemon_run_args() { return {"daemon", "run", "--detached"}; }

std::vector<std::string> carried_environment(const std::vector<std::string>& environ_entries) {
  std::vector<std::string> out;
  for (const std::string& entry : environ_entries) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // The name ends at the first '=', so "KYT_A=b=c" is judged as KYT_A and kept whole, while
    // "HOMEPAGE=x" is left out because HOME must match exactly.
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if ((name.size() >= 4 && name.starts_with("KYT_")) || name == "XDG_DATA_HOME" || name == "XDG_RUNTIME_DIR" ||
        name == "HOME") {
      out.push_back(entry);
    }
  }
  return out;
}

platform::PlatformResult<std::uint32_t> spawn_detached(const std::string& executable,
                                                       const std::vector<std::string>& arguments, DetachMode mode) {
  return mode == DetachMode::Breakaway ? spawn_breakaway(executable, arguments) : spawn_in_job(executable, arguments);
}

proto::IpcResult<std::uint32_t> run_launch_rung(LaunchRung rung, const std::string& exe,
                                                const std::vector<std::string>& args) {
  switch (rung) {
    case LaunchRung::WMI:
      return run_wmi_rung(exe, args);
    case LaunchRung::SCHTASKS:
      return std::unexpected(other("schtasks /create failed: no one-shot task scheduler on this platform"));
    case LaunchRung::BREAKAWAY:
    case LaunchRung::IN_JOB: {
      auto pid = spawn_detached(exe, args, rung == LaunchRung::BREAKAWAY ? DetachMode::Breakaway : DetachMode::InJob);
      if (!pid) return std::unexpected(IpcError::from_platform(pid.error()));
      return *pid;
    }
  }
  return std::unexpected(other("unknown launch rung"));
}

LaunchDeps default_launch_deps() {
  LaunchDeps deps;
  deps.executable = []() -> std::expected<std::string, IpcError> {
    // The installed executable, also after an update moved this process's
    // own file aside.
    auto path = platform::started_image_path();
    if (!path) return std::unexpected(other("cannot find this process's executable"));
    return *path;
  };
  deps.is_elevated = [] { return platform::is_elevated(); };
  deps.run_rung = &run_launch_rung;
  deps.ladder = launch_ladder();
  deps.marker_path = env_text("KYT_LAUNCH_RUNG_MARKER");
  deps.emit = &write_stderr_line;
  return deps;
}

// With the default ladder and no user service manager, WMI and SCHTASKS fail, BREAKAWAY starts say
// pid 4321, the line reads "DAEMON_LAUNCH_VIA_BREAKAWAY: pid 4321", and IN_JOB is not tried. A pid
// of 0 is a success whose id is unknown, so callers must not use it as a process id.
proto::IpcResult<std::uint32_t> launch_daemon(const LaunchDeps& deps) {
  auto exe = deps.executable();
  if (!exe) return std::unexpected(std::move(exe.error()));
  const std::vector<std::string> args = daemon_run_args();

  // A command run through a user's sudo has dropped to them before this: a
  // launch as root is a root login's or root's own sudo's, and names the
  // data home its daemon serves as root.
  if (deps.is_elevated()) {
    auto home = platform::data_home();
    deps.emit(platform::elevated_daemon_inherits_line(home ? *home : std::filesystem::path("(none)")));
  }

  // The ladder has four entries, so this text is replaced before the loop can run out.
  IpcError last = other("no launch rung tried");
  for (const LaunchRung rung : deps.ladder) {
    auto pid = deps.run_rung(rung, *exe, args);
    if (!pid) {
      last = std::move(pid.error());
      continue;
    }
    deps.emit(fmt::format("DAEMON_LAUNCH_VIA_{}: pid {}", rung_name(rung), *pid));
    if (deps.marker_path) write_marker(*deps.marker_path, rung_name(rung));
    if (rung == LaunchRung::IN_JOB) {
      deps.emit(
          "DETACH_IN_JOB: daemon launched IN the terminal's session (it may end when the launching terminal/tab "
          "closes)");
    }
    return *pid;
  }
  return std::unexpected(std::move(last));
}

proto::IpcResult<std::uint32_t> launch_daemon() { return launch_daemon(default_launch_deps()); }

// When /dev/null cannot be opened the streams stay as they were. dup2 clears close-on-exec on the
// copies it makes, so the flag on null_fd does not carry over to them.
void detach_console() {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  // open gives the lowest free number, so null_fd is itself a standard stream when one of them was
  // closed before, and closing it would undo the redirection.
  if (null_fd > STDERR_FILENO) ::close(null_fd);
}

// A reader of a pipe sees its end only once every writer has closed it, so a daemon that kept the
// launcher's pipe would leave that reader waiting. A file, a terminal or a closed standard error
// is left alone.
void drop_pipe_stdio() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  detach_console();
}

}  // namespace kyt::daemon
