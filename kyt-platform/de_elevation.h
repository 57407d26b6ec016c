#pragma once
// Dropping elevation: a command run through sudo checks whom sudo ran it for
// (sudo_user_token) and becomes that user for good before it does anything
// else, so what it makes is theirs and it reaches nothing they cannot. A
// root process that sudo did not start for another user (a root login)
// stays root. Elevated means effective uid 0.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-platform/platform_error.h"
#include "kyt-platform/sudo_claims.h"

namespace kyt::platform {

// True when this process runs with effective uid 0.
bool is_elevated();

// The one step a command takes before anything else: who it runs as is
// decided (decide_elevation, on this process's facts) and done. A user's
// sudo drops to that user for good: their supplementary groups, then gid,
// then uid (setgroups, setresgid, setresuid), checked to be irreversible
// (uid 0 and gid 0 can no longer be taken back), and its environment
// becomes the one the user's own start would have: what sudo passed on less
// SUDO_* and MAIL, with the user's HOME, USER, LOGNAME and SHELL, PATH
// (else /usr/local/bin:/usr/bin:/bin) with this executable's folder added,
// KYT_HOME and XDG_DATA_HOME when set and not empty, and XDG_RUNTIME_DIR
// when that folder is the user's (else /run/user/<uid> when that one is).
// Root's own sudo stays root, as a root login, with SUDO_* taken out of its
// environment: what it starts has nothing left to judge. Nothing of the
// data home, runtime folder or any program is reached before it.
// nullopt to go on; the one line the command ends with (exit 1) when it is
// refused or a step of the drop failed, the process left as it was.
std::optional<std::string> settle_elevation();
// settle_elevation with the kernel's `facts` given (for tests).
std::optional<std::string> settle_elevation(const ElevationFacts& facts);

// True in a process that settle_elevation dropped to a user: the command was run
// elevated through sudo, which is the elevation the trust commands require.
bool elevated_through_sudo();

// The line a command ends with when the claims of its sudo are refused.
std::string drop_fail_line(std::string_view error);

// The daemon's line when it serves as root (a root login's, or root's own
// sudo's), naming the data home `home` it serves.
std::string elevated_daemon_serving_line(const std::filesystem::path& home);
// The launch's line when it starts the daemon as root, naming the data home
// `home` that daemon serves.
std::string elevated_daemon_inherits_line(const std::filesystem::path& home);

}  // namespace kyt::platform
