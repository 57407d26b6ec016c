#pragma once
// Dropping elevation: a command run through sudo checks whom sudo ran it for
// (sudo_user_token) and becomes that user for good before it does anything
// else, so what it makes is theirs and it reaches nothing they cannot. A
// root process that sudo did not start for another user (a root login)
// stays root. Elevated means effective uid 0.
#include <string>
#include <string_view>

#include "kyt-platform/platform_error.h"
#include "kyt-platform/sudo_claims.h"

namespace kyt::platform {

// True when this process runs with effective uid 0.
bool is_elevated();

// The one step a command run through sudo takes as root. When this process
// has effective uid 0 and sudo ran it for another user (sudo_user_token,
// with this process's facts), it records that the command was run elevated
// and then drops to that user for good: their supplementary groups, then
// gid, then uid (setgroups, setresgid, setresuid), checked to be
// irreversible (uid 0 and gid 0 can no longer be taken back). Its
// environment becomes the one the user's own start would have: what sudo
// passed on less SUDO_* and MAIL, with the user's HOME, USER, LOGNAME and
// SHELL, PATH (else /usr/local/bin:/usr/bin:/bin) with this executable's
// folder added, KYT_HOME when set and not empty, XDG_DATA_HOME when
// absolute, and XDG_RUNTIME_DIR when that folder is the user's (else
// /run/user/<uid> when that one is). Nothing of the data home, runtime
// folder or any program is reached before it.
// The user dropped to; nullopt when there is nothing to drop (not root, a
// root login, sudo run by root); an error, with the process left as it was,
// when a sudo claim is malformed or the kernel does not back it (see
// sudo_user_token) or a step of the drop failed.
PlatformResult<std::optional<UserToken>> drop_sudo_elevation();
// drop_sudo_elevation with the kernel's `facts` given (for tests).
PlatformResult<std::optional<UserToken>> drop_sudo_elevation(const SudoFacts& facts);

// True in a process that drop_sudo_elevation dropped: the command was run
// elevated through sudo, which is the elevation the trust commands require.
bool elevated_through_sudo();

// The line a command ends with when drop_sudo_elevation failed.
std::string drop_fail_line(std::string_view error);

// The daemon's line when it serves as root (a root login's own data home).
inline constexpr std::string_view kElevatedDaemonServingLine =
    "ELEVATED_DAEMON: running as root with no sudo user to run as — serving root's own data home";
// The launch's line when it starts the daemon as root.
inline constexpr std::string_view kElevatedDaemonInheritsLine =
    "ELEVATED_DAEMON: started as root with no sudo user to run as — the daemon runs as root, for root's own data home";

}  // namespace kyt::platform
