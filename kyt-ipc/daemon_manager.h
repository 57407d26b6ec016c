#pragma once
// Whether a platform service manager controls the daemon, and the note about
// the at-logon registration that `daemon status` shows.
//
// On this platform no service manager governs the daemon: it is started on
// demand. The only registration the system knows is an at-logon systemd user
// unit, "kyt-core-daemon.service", which an installer may create and which
// the system itself only queries (it never creates, starts or stops it).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

// The interface the lifecycle code asks before starting or stopping.
class DaemonManager {
 public:
  virtual ~DaemonManager() = default;
  // True when a service for the daemon is registered with the manager.
  virtual bool is_installed() const = 0;
  // True when that service is running.
  virtual bool is_active() const = 0;
  // Starts the service; the manager's error otherwise.
  virtual proto::IpcResult<void> start_service() = 0;
  // Stops the service; the manager's error otherwise.
  virtual proto::IpcResult<void> stop_service() = 0;
  // The manager's name ("manual" when there is none).
  virtual std::string manager_name() const = 0;
  // How the daemon is started when no service is installed; nullopt when
  // there is nothing to say.
  virtual std::optional<std::string> unmanaged_note() const = 0;
};

// The unit the at-logon registration uses.
inline constexpr std::string_view kLogonUnit = "kyt-core-daemon.service";

// The first line of the note when the at-logon unit is registered.
inline constexpr std::string_view kLogonTaskRegistered =
    "at-logon task 'kyt-core daemon' registered (auto-starts at logon)";

// The manager of this platform: nothing installed, start and stop refused,
// name "manual", the note from query_logon_task.
class LogonTaskManager final : public DaemonManager {
 public:
  bool is_installed() const override { return false; }
  bool is_active() const override { return false; }
  proto::IpcResult<void> start_service() override;
  proto::IpcResult<void> stop_service() override;
  std::string manager_name() const override { return "manual"; }
  std::optional<std::string> unmanaged_note() const override;
};

// The error of start_service and stop_service: Io "no controllable service
// on Linux (the at-logon unit is boot-only)".
proto::IpcError no_controllable_service();

// The platform's manager.
std::shared_ptr<DaemonManager> daemon_manager();

// The manager's name when it is installed and active; always nullopt here.
std::optional<std::string> active_manager_name();

// Runs one program and tells what it did: nullopt when it could not be run
// (or did not end in time), else its exit code (nullopt when killed by a
// signal) and its standard output.
struct ProgramRun {
  std::optional<int> exit_code;
  std::string out;
};
using ProgramRunner =
    std::function<std::optional<ProgramRun>(const std::string& program, const std::vector<std::string>& args)>;

// True when this user's service manager can be reached: its private socket
// or the user bus exists in XDG_RUNTIME_DIR. Without one, `systemctl --user`
// and `systemd-run --user` can only fail.
bool user_service_manager_reachable();

// The runner used by query_logon_task: the real program, 5 s at most.
ProgramRunner default_program_runner();

// The note about the at-logon unit: nullopt when `systemctl --user
// is-enabled` does not succeed for it (no systemctl, no user manager, no
// unit); else kLogonTaskRegistered, followed by the stale-action warning
// when the unit's ExecStart= line is a bare `daemon run`.
std::optional<std::string> query_logon_task(const ProgramRunner& run);
// The same with the real programs; nullopt at once when no user service
// manager is reachable.
std::optional<std::string> query_logon_task();

// The note for a registered unit whose listing (`systemctl --user cat`) is
// `listing`: the first trimmed line that begins with "ExecStart=" gives the
// action; kLogonTaskRegistered alone, or with the warning when the action is
// stale.
std::string logon_task_note(std::string_view listing);

// True when `action`, lower-cased, contains "daemon run" but neither
// "--detached" nor "daemon start".
bool is_stale_logon_action(std::string_view action);

}  // namespace kyt::daemon
