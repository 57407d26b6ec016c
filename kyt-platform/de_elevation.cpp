#include "kyt-platform/de_elevation.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "kyt-platform/environment_block.h"

extern char** environ;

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

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// What the child reports through the start pipe: the grandchild's pid, or
// the errno of the step that failed and which step it was.
struct StartReport {
  char kind;  // 'P' pid, 'E' error
  int step;   // for 'E': index into kStepNames
  int value;  // pid or errno
};

constexpr const char* kStepNames[] = {"fork", "setsid", "open /dev/null", "set groups", "set gid", "set uid",
                                      "keep uid", "exec"};
enum Step { kFork, kSetsid, kDevNull, kGroups, kGid, kUid, kKeepUid, kExec };

void report(int fd, char kind, int step, int value) {
  StartReport r{kind, step, value};
  [[maybe_unused]] ssize_t w = ::write(fd, &r, sizeof r);
}

[[noreturn]] void fail_child(int fd, Step step, int err) {
  report(fd, 'E', step, err);
  ::_exit(127);
}

// Marks every descriptor from 3 up close-on-exec (the start pipe already is).
void close_other_fds_on_exec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The grandchild: drops to the user and runs the program. Only
// async-signal-safe calls: everything was prepared before the fork.
[[noreturn]] void run_grandchild(int pipe_fd, const UserToken& user, const std::vector<gid_t>& groups,
                                 char* const* argv, char* const* envp) {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) fail_child(pipe_fd, kDevNull, errno);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);
  close_other_fds_on_exec();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setgroups(groups.size(), groups.data()) != 0) fail_child(pipe_fd, kGroups, errno);
  if (::setresgid(user.gid, user.gid, user.gid) != 0) fail_child(pipe_fd, kGid, errno);
  if (::setresuid(user.uid, user.uid, user.uid) != 0) fail_child(pipe_fd, kUid, errno);
  // Root must be out of reach for good.
  if (::setuid(0) == 0) fail_child(pipe_fd, kKeepUid, EPERM);
  ::execve(argv[0], argv, envp);
  fail_child(pipe_fd, kExec, errno);
}

// The user's supplementary groups (their primary group included).
std::vector<gid_t> user_groups(const UserToken& user) {
  std::vector<gid_t> groups{user.gid};
  if (!user.name) return groups;
  int n = 32;
  for (int tries = 0; tries < 8; ++tries) {
    groups.assign(static_cast<std::size_t>(n), 0);
    int got = n;
    if (::getgrouplist(user.name->c_str(), user.gid, groups.data(), &got) >= 0) {
      groups.resize(static_cast<std::size_t>(got));
      return groups;
    }
    n = got > n ? got : n * 2;
  }
  return {user.gid};
}

// The environment of a fresh login of `user`, with this process's KYT_HOME
// when set and not empty; this process's own environment when the password
// database does not know the user.
std::vector<std::string> user_environment(const UserToken& user, const EnvLookup& env) {
  std::vector<std::string> out;
  if (!user.name || !user.home) {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
  }
  out.push_back("HOME=" + *user.home);
  out.push_back("USER=" + *user.name);
  out.push_back("LOGNAME=" + *user.name);
  out.push_back("SHELL=" + (user.shell && !user.shell->empty() ? *user.shell : std::string("/bin/sh")));
  out.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  // The data home and runtime folder this process resolved are the ones the
  // user's clients look in: carry them (a runtime folder only when it is
  // the user's own), else the login session's /run/user/<uid>.
  if (auto xdg = non_empty(env, "XDG_DATA_HOME"); xdg && xdg->front() == '/') out.push_back("XDG_DATA_HOME=" + *xdg);
  auto owned_by_user = [&](const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user.uid;
  };
  auto runtime = non_empty(env, "XDG_RUNTIME_DIR");
  if (!runtime || runtime->front() != '/' || !owned_by_user(*runtime)) runtime = fmt::format("/run/user/{}", user.uid);
  if (owned_by_user(*runtime)) out.push_back("XDG_RUNTIME_DIR=" + *runtime);
  if (auto home = non_empty(env, "KYT_HOME")) {
    const EnvOverride data_home{"KYT_HOME", *home};
    return merge_environment_block(out, std::span(&data_home, 1));
  }
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool is_elevated() { return ::geteuid() == 0; }

PlatformResult<std::optional<UserToken>> shell_user_token(const EnvLookup& env, uid_t euid) {
  if (euid != 0) return std::optional<UserToken>();
  auto uid_text = non_empty(env, "SUDO_UID");
  if (!uid_text) return std::optional<UserToken>();
  auto uid = parse_id<uid_t>(*uid_text);
  if (!uid) {
    return std::unexpected(
        PlatformError::make(PlatformErrc::InvalidInput, fmt::format("SUDO_UID is not a user id: \"{}\"", *uid_text)));
  }
  UserToken token;
  token.uid = *uid;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  while (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found != nullptr) {
    token.gid = found->pw_gid;
    token.name = found->pw_name;
    token.home = found->pw_dir;
    token.shell = found->pw_shell;
  }
  if (auto gid_text = non_empty(env, "SUDO_GID")) {
    auto gid = parse_id<gid_t>(*gid_text);
    if (!gid) {
      return std::unexpected(PlatformError::make(PlatformErrc::InvalidInput,
                                                 fmt::format("SUDO_GID is not a group id: \"{}\"", *gid_text)));
    }
    token.gid = *gid;
  } else if (found == nullptr) {
    return std::unexpected(PlatformError::make(
        PlatformErrc::InvalidInput, fmt::format("SUDO_GID is not set and user id {} is unknown", *uid)));
  }
  return token;
}

PlatformResult<std::optional<UserToken>> shell_user_token() { return shell_user_token(process_env(), ::geteuid()); }

bool unelevated_respawn_needed(const EnvLookup& env, uid_t euid) {
  if (euid != 0) return false;
  auto token = shell_user_token(env, euid);
  return token && *token && (*token)->uid != 0;
}

bool unelevated_respawn_needed() { return unelevated_respawn_needed(process_env(), ::geteuid()); }

PlatformResult<std::optional<std::uint32_t>> spawn_with_user_token(std::string_view executable,
                                                                   std::span<const std::string> arguments,
                                                                   const EnvLookup& env, uid_t euid) {
  if (euid != 0) return std::optional<std::uint32_t>();
  auto token = shell_user_token(env, euid);
  if (!token) return std::unexpected(token.error());
  if (!*token || (*token)->uid == 0) return std::optional<std::uint32_t>();
  const UserToken& user = **token;

  // Everything the children need is built before the fork.
  std::vector<std::string> argv_texts{std::string(executable)};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = user_environment(user, env);
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env_texts);
  const std::vector<gid_t> groups = user_groups(user);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(PlatformError::last_os_error("start pipe"));
  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(PlatformError::from_errno(err, "fork"));
  }
  if (middle == 0) {
    ::close(fds[0]);
    if (::setsid() < 0) fail_child(fds[1], kSetsid, errno);
    pid_t child = ::fork();
    if (child < 0) fail_child(fds[1], kFork, errno);
    if (child == 0) run_grandchild(fds[1], user, groups, argv.data(), envp.data());
    report(fds[1], 'P', 0, static_cast<int>(child));
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Read until every writer is gone: the middle process at its exit, the
  // program at its exec (the pipe is close-on-exec).
  std::optional<std::uint32_t> pid;
  std::optional<PlatformError> failure;
  StartReport r{};
  for (;;) {
    ssize_t n = ::read(fds[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == 'P') pid = static_cast<std::uint32_t>(r.value);
    if (r.kind == 'E' && !failure) {
      const char* step = r.step >= 0 && r.step <= kExec ? kStepNames[r.step] : "start";
      std::string what = r.step == kExec ? fmt::format("start {}", executable)
                                         : fmt::format("start {} as uid {}: {}", executable, user.uid, step);
      failure = PlatformError::from_errno(r.value, what);
    }
  }
  ::close(fds[0]);
  if (failure) return std::unexpected(*failure);
  if (!pid) return std::unexpected(PlatformError::make(PlatformErrc::Io, fmt::format("start {}", executable)));
  return pid;
}

PlatformResult<std::optional<std::uint32_t>> spawn_with_user_token(std::string_view executable,
                                                                   std::span<const std::string> arguments) {
  return spawn_with_user_token(executable, arguments, process_env(), ::geteuid());
}

std::string deelevated_respawn_line(std::uint32_t pid) {
  return fmt::format("DEELEVATED_RESPAWN: unelevated daemon pid {}; elevated copy exits", pid);
}

std::string deelevate_fail_serve_line(std::string_view error) {
  return fmt::format(
      "DEELEVATE_FAIL: {} — refusing to serve with the elevated token; run kyt from an unelevated shell", error);
}

std::string deelevate_fail_start_line(std::string_view error) {
  return fmt::format(
      "DEELEVATE_FAIL: {} — refusing to start an ELEVATED daemon (it would deny unelevated clients); run kyt from an "
      "unelevated shell",
      error);
}

}  // namespace kyt::platform
