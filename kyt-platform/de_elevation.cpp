#include "kyt-platform/de_elevation.h"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "kyt-platform/bounded_echo.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/elevation_decision.h"
#include "kyt-platform/environment_block.h"
#include "kyt-platform/process_facts.h"

namespace kyt::platform {

namespace {

// Whether `name` is a variable the invoking environment may pass on as it
// is: not one sudo added (SUDO_*), not one naming root (who the process is,
// root's mail), and not one decided below.
bool passes_on(std::string_view name) {
  static constexpr std::string_view kDecided[] = {"HOME",          "USER",          "LOGNAME",         "SHELL",
                                                  "MAIL",          "PATH",          "KYT_HOME",        "XDG_DATA_HOME",
                                                  "XDG_RUNTIME_DIR"};
  if (name.starts_with("SUDO_")) return false;
  for (std::string_view decided : kDecided) {
    if (name == decided) return false;
  }
  return true;
}

// PATH as the invoking environment has it (or a plain one), with the folder
// of `executable` added when it is not on it: sudo may have set a PATH of
// its own, and the programs the daemon hosts run kyt by name as the user's
// own shell found it.
std::string user_path(const EnvLookup& env, std::string_view executable) {
  std::string path = non_empty_env(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  const std::string folder = std::filesystem::path(executable).parent_path().string();
  if (folder.empty() || folder.front() != '/') return path;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    if (rest.substr(0, colon) == folder) return path;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return path + ":" + folder;
}

// The environment the user's own start would give the daemon: the invoking
// one (`inherited`, what sudo passed on) less what sudo added, with the
// user's identity (HOME, USER, LOGNAME, SHELL from the password database),
// PATH (see user_path), and this process's KYT_HOME when set and not empty.
std::vector<std::string> user_environment(const UserToken& user, const EnvLookup& env,
                                          std::span<const std::string> inherited, std::string_view executable) {
  std::vector<std::string> out;
  for (const std::string& entry : inherited) {
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0 && passes_on(std::string_view(entry).substr(0, eq))) out.push_back(entry);
  }
  out.push_back("HOME=" + user.home);
  out.push_back("USER=" + user.name);
  out.push_back("LOGNAME=" + user.name);
  out.push_back("SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell));
  out.push_back("PATH=" + user_path(env, executable));
  // The data home and runtime folder this process resolved are the ones the
  // user's clients look in: carry them (a runtime folder only when it is
  // the user's own), else the login session's /run/user/<uid>.
  // A relative XDG_DATA_HOME is carried too: it names no data home, and the
  // command says so rather than quietly using another.
  if (auto xdg = non_empty_env(env, "XDG_DATA_HOME")) out.push_back("XDG_DATA_HOME=" + *xdg);
  auto owned_by_user = [&](const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user.uid;
  };
  auto runtime = non_empty_env(env, "XDG_RUNTIME_DIR");
  if (!runtime || runtime->front() != '/' || !owned_by_user(*runtime)) runtime = fmt::format("/run/user/{}", user.uid);
  if (owned_by_user(*runtime)) out.push_back("XDG_RUNTIME_DIR=" + *runtime);
  if (auto home = non_empty_env(env, "KYT_HOME")) {
    const EnvOverride data_home{"KYT_HOME", *home};
    return merge_environment_block(out, std::span(&data_home, 1));
  }
  return out;
}

// Set once, by settle_elevation, before anything else runs.
bool g_elevated_through_sudo = false;

// Makes `entries` ("NAME=value") this process's whole environment.
void replace_environment(const std::vector<std::string>& entries) {
  ::clearenv();
  for (const std::string& entry : entries) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    (void)::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
}

// True when this process is `user` for good: real, effective and saved ids
// are theirs, its groups are `groups`, and neither uid 0 nor gid 0 can be
// taken back.
bool dropped_for_good(const UserToken& user) {
  const std::vector<gid_t>& groups = user.groups;
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ruid != user.uid || euid != user.uid || suid != user.uid) return false;
  if (::getresgid(&rgid, &egid, &sgid) != 0 || rgid != user.gid || egid != user.gid || sgid != user.gid) return false;
  std::vector<gid_t> now(groups.size() + 1);
  const int n = ::getgroups(static_cast<int>(now.size()), now.data());
  if (n < 0) return false;
  now.resize(static_cast<std::size_t>(n));
  std::vector<gid_t> want = groups;
  std::sort(now.begin(), now.end());
  std::sort(want.begin(), want.end());
  if (now != want) return false;
  if (::setuid(0) == 0 || ::seteuid(0) == 0) return false;
  if (::setgid(0) == 0 || ::setegid(0) == 0) return false;
  return true;
}

}  // namespace

bool is_elevated() { return ::geteuid() == 0; }

bool elevated_through_sudo() { return g_elevated_through_sudo; }

namespace {

// Drops this process (root) to `user` for good and gives it the
// environment the user's own start would have. An error, with the process
// left as it was, when a step failed.
PlatformResult<void> drop_to(const UserToken& user) {
  const EnvLookup env = process_env();
  if (::setgroups(user.groups.size(), user.groups.data()) != 0) {
    return std::unexpected(PlatformError::from_errno(errno, "set groups"));
  }
  if (::setresgid(user.gid, user.gid, user.gid) != 0) {
    return std::unexpected(PlatformError::from_errno(errno, fmt::format("set gid {}", user.gid)));
  }
  if (::setresuid(user.uid, user.uid, user.uid) != 0) {
    return std::unexpected(PlatformError::from_errno(errno, fmt::format("set uid {}", user.uid)));
  }
  if (!dropped_for_good(user)) {
    return std::unexpected(PlatformError::make(
        PlatformErrc::Io, fmt::format("root could be taken back after dropping to uid {}", user.uid)));
  }
  // A changed identity makes the process undumpable, its /proc entries
  // root's; it holds nothing of root's, so it is the user's like any of
  // their own processes.
  (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  g_elevated_through_sudo = true;
  // Looked at as the user: the runtime folder kept is theirs only if they
  // own it.
  replace_environment(user_environment(user, env, current_environment(), started_image_path().value_or("")));
  return {};
}

// Takes every SUDO_* variable out of this process's environment.
void drop_claims() {
  for (const std::string& entry : current_environment()) {
    if (!entry.starts_with("SUDO_")) continue;
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) (void)::unsetenv(entry.substr(0, eq).c_str());
  }
}

}  // namespace

std::optional<std::string> settle_elevation() { return settle_elevation(read_elevation_facts()); }

std::optional<std::string> settle_elevation(const ElevationFacts& facts) {
  ElevationAnswer answer = decide_elevation(facts, process_env());
  switch (answer.runs_as) {
    case RunsAs::Refused:
      return std::move(answer.refusal);
    case RunsAs::UserThroughSudo:
      if (auto dropped = drop_to(*answer.user); !dropped) return drop_fail_line(dropped.error().message());
      return std::nullopt;
    case RunsAs::RootThroughSudo:
      drop_claims();
      return std::nullopt;
    case RunsAs::PlainUser:
    case RunsAs::RootLogin:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string drop_fail_line(std::string_view error) {
  return fmt::format(
      "DEELEVATE_FAIL: {} — refusing to run as root; run kyt from an unelevated shell, or through sudo from the "
      "shell of the user it works for",
      error);
}

std::string elevated_daemon_serving_line(const std::filesystem::path& home) {
  return "ELEVATED_DAEMON: running as root with no sudo user to run as \u2014 serving the data home " +
         bounded_echo(home.string()) + " as root";
}

std::string elevated_daemon_inherits_line(const std::filesystem::path& home) {
  return "ELEVATED_DAEMON: started as root with no sudo user to run as \u2014 the daemon runs as root, for the data "
         "home " +
         bounded_echo(home.string());
}

}  // namespace kyt::platform
