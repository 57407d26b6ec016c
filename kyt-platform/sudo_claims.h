#pragma once
// Whom a command run through sudo works for. sudo names the user who ran it
// in SUDO_UID, SUDO_GID and SUDO_USER, but a sudo rule with SETENV lets that
// user write them: they are claims, believed only where the kernel agrees.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "kyt-platform/data_home.h"
#include "kyt-platform/platform_error.h"

namespace kyt::platform {

// What the kernel says about who ran this process.
struct SudoFacts {
  // The real uid of the sudo process that started this one (its front end,
  // past the monitor process sudo may put between), or of the unprivileged
  // parent that sudo ran it for in place; nullopt when this process was not
  // started by sudo.
  std::optional<uid_t> sudo_ruid;
  // The audit login uid of this process's session (/proc/self/loginuid);
  // nullopt when it is not set.
  std::optional<uid_t> login_uid;
};

// The facts for this process.
SudoFacts read_sudo_facts();

// The unelevated identity to drop to: the user who ran sudo, as their own
// password and group entries describe them.
struct UserToken {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::string name;
  std::string home;
  std::string shell;
};

// The user a process with effective uid `euid` and environment `env` works
// for. nullopt when `euid` is not 0, or when none of SUDO_UID, SUDO_GID and
// SUDO_USER is set and sudo did not start it (a root login), or when it is
// sudo run by root. An error (InvalidInput, naming what is wrong) when a
// claim is malformed, when SUDO_UID is not the real uid of the sudo process
// that started this one or not the login uid where that is set, when
// neither fact exists, when the uid has no password entry, when SUDO_USER
// is not that entry's name, when SUDO_GID is none of the user's groups, and
// when the user's own group is 0.
PlatformResult<std::optional<UserToken>> sudo_user_token(const EnvLookup& env, uid_t euid, const SudoFacts& facts);

}  // namespace kyt::platform
