#include "kyt-platform/sudo_claims.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "kyt-platform/bounded_echo.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

namespace {

// A decimal id that fits id_t and is not the "no id" value (-1).
template <class Id>
std::optional<Id> parse_id(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v >= static_cast<std::uint64_t>(static_cast<Id>(-1))) return std::nullopt;
  return static_cast<Id>(v);
}

// The first bytes (at most 4 KiB) of a /proc file; empty when it cannot be
// read.
std::string read_proc(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The real and effective uids of `pid`, from its status text.
std::optional<std::pair<uid_t, uid_t>> status_uids(const std::string& status) {
  const std::size_t at = ("\n" + status).find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  const char* p = status.data() + at + 4;
  const char* end = status.data() + status.size();
  std::uint64_t ids[2] = {0, 0};
  for (std::uint64_t& id : ids) {
    while (p < end && (*p == '\t' || *p == ' ')) ++p;
    auto [next, ec] = std::from_chars(p, end, id);
    if (ec != std::errc() || id >= static_cast<uid_t>(-1)) return std::nullopt;
    p = next;
  }
  return std::pair<uid_t, uid_t>(static_cast<uid_t>(ids[0]), static_cast<uid_t>(ids[1]));
}

// The first number after "<field>:" in a status text.
std::optional<std::uint64_t> status_field(const std::string& status, std::string_view field) {
  const std::string key = "\n" + std::string(field) + ":";
  const std::size_t at = ("\n" + status).find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + key.size() - 1;
  while (i < status.size() && (status[i] == '\t' || status[i] == ' ')) ++i;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(status.data() + i, status.data() + status.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The session id of `pid`: the sixth field of /proc/<pid>/stat, counted
// after the command name (which may hold spaces and parentheses).
std::optional<pid_t> session_of(pid_t pid) {
  const std::string stat = read_proc(fmt::format("/proc/{}/stat", pid));
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // state, ppid, pgrp, session
  for (int field = 0; field < 4; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    if (field == 3) break;
    rest.remove_prefix(std::min(rest.find(' '), rest.size()));
  }
  std::int64_t sid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), sid);
  if (ec != std::errc() || sid < 0) return std::nullopt;
  return static_cast<pid_t>(sid);
}

// The program `pid` runs when it is sudo: a setuid-root file named sudo;
// nullopt otherwise.
std::optional<std::pair<dev_t, ino_t>> sudo_image(pid_t pid) {
  const std::string exe = fmt::format("/proc/{}/exe", pid);
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & S_ISUID) == 0)
    return std::nullopt;
  char target[4096];
  const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  const std::string_view path(target, static_cast<std::size_t>(n));
  if (!path.ends_with("/sudo")) return std::nullopt;
  return std::pair<dev_t, ino_t>(st.st_dev, st.st_ino);
}

// `pid` as the kernel shows it; nullopt when it cannot be read.
std::optional<Ancestor> read_ancestor(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string status = read_proc(fmt::format("/proc/{}/status", pid));
  const auto uids = status_uids(status);
  const auto ppid = status_field(status, "PPid");
  const auto sid = session_of(pid);
  if (!uids || !ppid || !sid) return std::nullopt;
  return Ancestor{pid, static_cast<pid_t>(*ppid), *sid, uids->first, uids->second, sudo_image(pid)};
}

struct PasswordEntry {
  gid_t gid = 0;
  std::string name, home, shell;
};

std::optional<PasswordEntry> password_entry(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return PasswordEntry{found->pw_gid, found->pw_name, found->pw_dir, found->pw_shell};
}

// The groups of `name` in the group database, `gid` included.
std::vector<gid_t> groups_of(const std::string& name, gid_t gid) {
  int n = 32;
  std::vector<gid_t> groups;
  for (int tries = 0; tries < 8; ++tries) {
    groups.assign(static_cast<std::size_t>(n), 0);
    int got = n;
    if (::getgrouplist(name.c_str(), gid, groups.data(), &got) >= 0) {
      groups.resize(static_cast<std::size_t>(got));
      return groups;
    }
    n = got > n ? got : n * 2;
  }
  return {gid};
}

PlatformError invalid(std::string text) { return PlatformError::make(PlatformErrc::InvalidInput, std::move(text)); }

// Whether `uid` is whom the kernel says ran this process: every fact there
// is agrees and there is at least one. The error naming the disagreement
// otherwise.
std::optional<PlatformError> disagreement(uid_t uid, const SudoFacts& facts) {
  // A sudo whose real uid is root's was run by root, whoever logged in to
  // the session before becoming root (`su`, `sudo -s`): root's own sudo.
  if (uid == 0 && facts.sudo_ruid == 0u) return std::nullopt;
  if (facts.sudo_ruid && *facts.sudo_ruid != uid) {
    return invalid(fmt::format("SUDO_UID {} is not the user who ran sudo (uid {})", uid, *facts.sudo_ruid));
  }
  if (facts.login_uid && *facts.login_uid != uid) {
    return invalid(fmt::format("SUDO_UID {} is not this session's login user (uid {})", uid, *facts.login_uid));
  }
  if (!facts.sudo_ruid && !facts.login_uid) {
    return invalid(fmt::format(
        "SUDO_UID {} cannot be checked: sudo did not start this process and its session has no login uid", uid));
  }
  return std::nullopt;
}

}  // namespace

ElevationFacts read_elevation_facts() {
  ElevationFacts facts;
  (void)::getresuid(&facts.ruid, &facts.euid, &facts.suid);
  (void)::getresgid(&facts.rgid, &facts.egid, &facts.sgid);
  if (auto login = parse_id<uid_t>(read_proc("/proc/self/loginuid"))) facts.login_uid = *login;
  facts.parent = read_ancestor(::getppid());
  if (facts.parent && facts.parent->ppid > 1) facts.grandparent = read_ancestor(facts.parent->ppid);
  return facts;
}

SudoFacts sudo_facts_of(const ElevationFacts& facts) {
  SudoFacts out;
  out.login_uid = facts.login_uid;
  if (!facts.parent) return out;
  const Ancestor& parent = *facts.parent;
  if (!parent.sudo_image) {
    if (parent.euid != 0) out.sudo_ruid = parent.ruid;
    return out;
  }
  out.sudo_ruid = parent.ruid;
  const std::optional<Ancestor>& above = facts.grandparent;
  const bool monitor = parent.sid == parent.pid && above && above->pid == parent.ppid &&
                       above->sudo_image == parent.sudo_image && (parent.ruid == above->ruid || parent.ruid == 0);
  if (monitor) out.sudo_ruid = above->ruid;
  return out;
}

SudoFacts read_sudo_facts() { return sudo_facts_of(read_elevation_facts()); }

PlatformResult<std::optional<UserToken>> sudo_user_token(const EnvLookup& env, uid_t euid, const SudoFacts& facts) {
  if (euid != 0) return std::optional<UserToken>();
  const auto uid_text = env("SUDO_UID");
  const auto gid_text = env("SUDO_GID");
  const auto user_text = env("SUDO_USER");
  if (!uid_text && !gid_text && !user_text) {
    // A root login; sudo itself always names whom it ran for.
    if (facts.sudo_ruid && *facts.sudo_ruid != 0) {
      return std::unexpected(
          invalid(fmt::format("sudo was run by uid {} but SUDO_UID is not set", *facts.sudo_ruid)));
    }
    return std::optional<UserToken>();
  }
  if (!uid_text) return std::unexpected(invalid("SUDO_UID is not set"));
  const auto uid = parse_id<uid_t>(*uid_text);
  if (!uid) return std::unexpected(invalid(fmt::format("SUDO_UID is not a user id: \"{}\"", bounded_echo(*uid_text))));
  std::optional<gid_t> gid;
  if (gid_text) {
    gid = parse_id<gid_t>(*gid_text);
    if (!gid) {
      return std::unexpected(invalid(fmt::format("SUDO_GID is not a group id: \"{}\"", bounded_echo(*gid_text))));
    }
  }
  if (auto wrong = disagreement(*uid, facts)) return std::unexpected(std::move(*wrong));
  const std::optional<PasswordEntry> entry = password_entry(*uid);
  if (!entry) {
    if (*uid == 0 && !user_text) return std::optional<UserToken>();
    return std::unexpected(invalid(fmt::format("user id {} has no password entry", *uid)));
  }
  if (user_text && *user_text != entry->name) {
    return std::unexpected(invalid(fmt::format("SUDO_USER \"{}\" is not the name of uid {} (\"{}\")",
                                               bounded_echo(*user_text), *uid, entry->name)));
  }
  // sudo run by root: nothing to drop.
  if (*uid == 0) return std::optional<UserToken>();
  UserToken user{*uid, entry->gid, groups_of(entry->name, entry->gid), entry->name, entry->home, entry->shell};
  // sudo names the group the user ran it with, which may be another of
  // their own (newgrp); the drop takes their own entry's.
  if (gid && std::find(user.groups.begin(), user.groups.end(), *gid) == user.groups.end()) {
    return std::unexpected(invalid(fmt::format("SUDO_GID {} is not a group of {}", *gid, user.name)));
  }
  if (user.gid == 0) {
    return std::unexpected(invalid(fmt::format("the own group of {} is 0 (root's)", user.name)));
  }
  return std::optional<UserToken>(std::move(user));
}

}  // namespace kyt::platform
