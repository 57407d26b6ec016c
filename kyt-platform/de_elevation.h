#pragma once
// Dropping elevation: a daemon started as root through sudo re-launches
// itself as the user who ran sudo (SUDO_UID / SUDO_GID), so that the user's
// own unprivileged clients can reach it. Elevated means effective uid 0.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kyt-platform/data_home.h"
#include "kyt-platform/platform_error.h"

namespace kyt::platform {

// True when this process runs with effective uid 0.
bool is_elevated();

// The unelevated identity to drop to: the user who ran sudo.
struct UserToken {
  uid_t uid = 0;
  gid_t gid = 0;
  std::optional<std::string> name;   // from the password database, when it knows the uid
  std::optional<std::string> home;   // likewise
  std::optional<std::string> shell;  // likewise
};

// The identity named by SUDO_UID (and SUDO_GID, else the user's own group
// from the password database) for a process with effective uid `euid`.
// nullopt when `euid` is not 0 or SUDO_UID is unset or empty; an error
// (InvalidInput) when SUDO_UID or SUDO_GID is not a decimal id, or SUDO_GID
// is missing for a uid the password database does not know. A token for
// uid 0 is returned as is (it is itself elevated).
PlatformResult<std::optional<UserToken>> shell_user_token(const EnvLookup& env, uid_t euid);
// shell_user_token for this process.
PlatformResult<std::optional<UserToken>> shell_user_token();

// Starts `executable` with `arguments` (an argv vector, no shell) as the
// unelevated user, detached: own session, outside this process's tree
// (double fork), standard streams on /dev/null, no other descriptors. The
// child gets the user's groups, uid and gid (root cannot be regained), and
// the environment the user's own start would give it: `inherited` (this
// process's environment, what sudo passed on) less the variables sudo adds
// (SUDO_*) and MAIL, with the user's HOME, USER, LOGNAME and SHELL, PATH
// from `env` (else /usr/local/bin:/usr/bin:/bin) with the folder of
// `executable` added when it is not on it, `env`'s KYT_HOME when set and not
// empty, its XDG_DATA_HOME when absolute, and XDG_RUNTIME_DIR: `env`'s when
// that folder is the user's, else /run/user/<uid> when that one is. When
// the password database does not know the user, `inherited` as it is.
// Returns the child's pid; nullopt when `euid` is not 0 or there is no
// unelevated identity (none or uid 0); the error of the identity lookup or
// of the start otherwise (an exec failure included).
PlatformResult<std::optional<std::uint32_t>> spawn_with_user_token(std::string_view executable,
                                                                   std::span<const std::string> arguments,
                                                                   const EnvLookup& env,
                                                                   std::span<const std::string> inherited, uid_t euid);
// spawn_with_user_token with this process's environment inherited.
PlatformResult<std::optional<std::uint32_t>> spawn_with_user_token(std::string_view executable,
                                                                   std::span<const std::string> arguments,
                                                                   const EnvLookup& env, uid_t euid);
// spawn_with_user_token for this process.
PlatformResult<std::optional<std::uint32_t>> spawn_with_user_token(std::string_view executable,
                                                                   std::span<const std::string> arguments);

// The one step a command run through sudo takes as root. When this process
// has effective uid 0 and sudo names the user who ran it (SUDO_UID, see
// shell_user_token), it records that the command was run elevated and then
// drops to that user for good: their supplementary groups, then gid, then
// uid (setgroups, setresgid, setresuid), checked to be irreversible (uid 0
// and gid 0 can no longer be taken back). Its environment becomes the one
// the user's own start would have (see spawn_with_user_token: HOME, USER,
// LOGNAME, SHELL of the user, SUDO_* gone), so the data home and runtime
// folder are the user's. Nothing of the data home, runtime folder or any
// program is reached before it: what the command makes is then the user's
// because the user makes it, and it reaches nothing they cannot.
// The user dropped to; nullopt when there is nothing to drop (not root, a
// root login, sudo run by root); an error, with the process left as it was,
// when sudo's names cannot be read (SUDO_USER set without a SUDO_UID naming
// a user other than root included) or a step of the drop failed.
PlatformResult<std::optional<UserToken>> drop_sudo_elevation();

// True in a process that drop_sudo_elevation dropped: the command was run
// elevated through sudo, which is the elevation the trust commands require.
bool elevated_through_sudo();

// The line a command ends with when drop_sudo_elevation failed.
std::string drop_fail_line(std::string_view error);

// Outcome lines of the callers, by result (no line feed).
// run_daemon, re-launched as the user:
std::string deelevated_respawn_line(std::uint32_t pid);
// run_daemon, no identity to drop to:
inline constexpr std::string_view kElevatedDaemonServingLine =
    "ELEVATED_DAEMON: running as root with no sudo user to run as — serving root's own data home";
// run_daemon, identity lookup or start failed:
std::string deelevate_fail_serve_line(std::string_view error);
// launch ladder, no identity to drop to while elevated:
inline constexpr std::string_view kElevatedDaemonInheritsLine =
    "ELEVATED_DAEMON: started as root with no sudo user to run as — the daemon runs as root, for root's own data home";
// launch ladder, identity lookup or start failed:
std::string deelevate_fail_start_line(std::string_view error);

}  // namespace kyt::platform
