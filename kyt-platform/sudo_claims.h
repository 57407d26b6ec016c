#pragma once
// Whom a command run through sudo works for. sudo names the user who ran it
// in SUDO_UID, SUDO_GID and SUDO_USER, but a sudo rule with SETENV lets that
// user write them: they are claims, believed only where the kernel agrees.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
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

// One process above this one, as the kernel shows it.
struct Ancestor {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t sid = 0;  // its session id: pid when it leads its session
  uid_t ruid = 0;
  uid_t euid = 0;
  // When it runs sudo (a setuid-root file named sudo): that file's device
  // and inode, which tell two processes of the same sudo apart from others.
  std::optional<std::pair<dev_t, ino_t>> sudo_image;
};

// Everything who a command runs as is decided from: this process's real,
// effective and saved ids, its parent and grandparent, and the audit login
// uid of its session.
struct ElevationFacts {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::optional<Ancestor> parent;
  std::optional<Ancestor> grandparent;
  std::optional<uid_t> login_uid;
};

// The facts for this process, read from the kernel.
ElevationFacts read_elevation_facts();

// What `facts` say about who ran sudo. sudo's front end (the process a user
// runs) may put a monitor between itself and the command: the one sudo
// child that leads its own session, whose parent is that front end (the
// same sudo file) and whose real uid is the front end's or root's. Only
// that monitor is looked past: a sudo that another sudo ran (nested sudo,
// with or without a terminal) is the one that ran this process. A parent
// that is not sudo counts only when its effective uid is not 0: then only a
// program that sets its uid in place (sudo with no process of its own left)
// can have started this process as root, and the parent's real uid is who
// ran it.
SudoFacts sudo_facts_of(const ElevationFacts& facts);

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
