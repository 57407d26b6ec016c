/*
 * Answers whether the daemon is registered to start at logon and describes that registration. On
 * Linux the registration is a systemd user unit that cannot be started or stopped from here, so
 * both service calls return the same error. query_logon_task first checks that a user manager
 * seems to be present, then asks systemctl through a ProgramRunner, and logon_task_note turns the
 * unit's text into a note. The runner is a parameter, so the query also works with another source
 * of answers.
 */
#include "kyt-ipc/daemon_manager.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kyt-codec/utf8.h"
#include "kyt-ipc/external_command.h"

namespace kyt::daemon {

namespace {

constexpr std::string_view kExecStart = "ExecStart=";

// The words looked for are ASCII and no other character lower-cases into
// them, so ASCII lower-casing finds exactly what full lower-casing would.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

proto::IpcError no_controllable_service() {
  return proto::IpcError{proto::IpcErrc::Io, "no controllable service on Linux (the at-logon unit is boot-only)", 0};
}

proto::IpcResult<void> LogonTaskManager::start_service() { return std::unexpected(no_controllable_service()); }
proto::IpcResult<void> LogonTaskManager::stop_service() { return std::unexpected(no_controllable_service()); }
std::optional<std::string> LogonTaskManager::unmanaged_note() const { return query_logon_task(); }

std::shared_ptr<DaemonManager> daemon_manager() { return std::make_shared<LogonTaskManager>(); }

std::optional<std::string> active_manager_name() {
  auto manager = daemon_manager();
  // An installed manager that is not active gives nullopt, just like none at all.
  if (manager->is_installed() && manager->is_active()) return manager->manager_name();
  return std::nullopt;
}

bool user_service_manager_reachable() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // An empty value counts as unset; otherwise the paths below would be relative to the current
  // folder.
  if (dir == nullptr || *dir == '\0') return false;
  std::error_code ec;
  const std::filesystem::path base(dir);
  // Only looks for the socket paths and connects to neither. With `ec` a failed lookup counts as
  // absent instead of throwing.
  return std::filesystem::exists(base / "systemd" / "private", ec) || std::filesystem::exists(base / "bus", ec);
}

ProgramRunner default_program_runner() {
  return [](const std::string& program, const std::vector<std::string>& args) -> std::optional<ProgramRun> {
    auto run = run_external(program, args, std::chrono::seconds(5), true);
    // nullopt means there is no run to report; a program that ran and failed still gives a
    // ProgramRun with its exit code.
    if (!run) return std::nullopt;
    return ProgramRun{run->exit_code, std::move(run->out)};
  };
}

bool is_stale_logon_action(std::string_view action) {
  const std::string lower = ascii_lower(action);
  // "/opt/kyt daemon run" is stale, while "/opt/kyt daemon run --detached" and "/opt/kyt daemon
  // start" are not.
  return lower.find("daemon run") != std::string::npos && lower.find("--detached") == std::string::npos &&
         lower.find("daemon start") == std::string::npos;
}

std::string logon_task_note(std::string_view listing) {
  std::string note(kLogonTaskRegistered);
  const std::string text = proto::utf8_lossy(listing);
  // `rest`, `line` and `action` are views into `text`, which must therefore live until the note is
  // built.
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line end leaves `rest` empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = proto::trim_white_space(line);
    if (line.size() < kExecStart.size() || !line.starts_with(kExecStart)) continue;
    const std::string_view action = proto::trim_white_space(line.substr(kExecStart.size()));
    if (is_stale_logon_action(action)) {
      note += fmt::format(
          "\n  WARNING stale at-logon action `{}` (bare `daemon run`, no `--detached`) — a legacy registration. "
          "Re-register via the current installer (or `kyt daemon start`). Harmless (the daemon self-protects) but "
          "re-register to clear.",
          action);
    }
    // Only the first ExecStart= line is judged, whether stale or not.
    break;
  }
  return note;
}

std::optional<std::string> query_logon_task(const ProgramRunner& run) {
  const std::string unit(kLogonUnit);
  auto enabled = run("systemctl", {"--user", "is-enabled", "--quiet", unit});
  // Not enabled and systemctl not runnable look the same to the caller: no note.
  if (!enabled || enabled->exit_code != 0) return std::nullopt;
  auto listing = run("systemctl", {"--user", "cat", unit});
  // The unit is known to be enabled by now, so an unreadable listing costs only the stale check.
  if (!listing || listing->exit_code != 0) return std::string(kLogonTaskRegistered);
  return logon_task_note(listing->out);
}

std::optional<std::string> query_logon_task() {
  // Checked first, so that systemctl is not started where no user manager is found.
  if (!user_service_manager_reachable()) return std::nullopt;
  return query_logon_task(default_program_runner());
}

}  // namespace kyt::daemon
