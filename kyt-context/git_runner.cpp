#include "kyt-context/git_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/exit_words.h"
#include "kyt-platform/platform_error.h"

extern char** environ;

namespace kyt::store {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Set by the runner itself, or pointing git at another repository, index or
// object store (as a git hook's environment does), or adding configuration:
// never taken from the caller.
constexpr std::array<std::string_view, 16> kDroppedEnvNames = {
    "GIT_AUTHOR_NAME",     "GIT_AUTHOR_EMAIL",   "GIT_COMMITTER_NAME",  "GIT_COMMITTER_EMAIL",
    "GIT_TERMINAL_PROMPT", "GIT_DIR",            "GIT_WORK_TREE",       "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE",
    "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",  "GIT_CONFIG_GLOBAL",   "GIT_CONFIG_NOSYSTEM"};

bool dropped_env_name(std::string_view name, GitUserConfig config) {
  // GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n> go with GIT_CONFIG_COUNT.
  if (name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_")) return true;
  for (std::string_view d : kDroppedEnvNames) {
    if (name != d) continue;
    // The user's choice of configuration files stays for their own checkouts.
    const bool file_choice = name == "GIT_CONFIG_GLOBAL" || name == "GIT_CONFIG_NOSYSTEM";
    return !file_choice || config == GitUserConfig::Ignore;
  }
  return false;
}

GitError io_error(int err, std::string_view what) {
  return GitError{GitError::Kind::Io, err, fmt::format("{}: {}", what, platform::os_error_text(err))};
}

// The caller's environment with the fixed git identity and no prompts.
std::vector<std::string> git_environment(GitUserConfig config) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (!dropped_env_name(name, config)) env.emplace_back(entry);
  }
  if (config == GitUserConfig::Ignore) {
    env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
  }
  env.push_back(fmt::format("GIT_AUTHOR_NAME={}", kGitIdentityName));
  env.push_back(fmt::format("GIT_AUTHOR_EMAIL={}", kGitIdentityEmail));
  env.push_back(fmt::format("GIT_COMMITTER_NAME={}", kGitIdentityName));
  env.push_back(fmt::format("GIT_COMMITTER_EMAIL={}", kGitIdentityEmail));
  env.push_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Blocks SIGPIPE on this thread while input is written to a child that may
// have closed its end, and takes back a SIGPIPE that the writes raised.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

// Reads what is available on `fd` into `out`; false at end of file or on an
// error (keeping what was read).
bool drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}


// The path named by the first line of `file` after `prefix`, relative to
// `base` when not absolute; none when unreadable or not of that form.
std::optional<fs::path> named_in(const fs::path& file, std::string_view prefix, const fs::path& base) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with(prefix)) return std::nullopt;
  line = std::string(proto::trim_white_space(std::string_view(line).substr(prefix.size())));
  if (line.empty()) return std::nullopt;
  const fs::path named(line);
  return named.is_absolute() ? named : base / named;
}

// The folder a git run works in: the last "-C" (taken from the folder
// before it), else `cwd`.
std::optional<fs::path> run_folder(const std::vector<std::string>& args, const std::optional<fs::path>& cwd) {
  std::optional<fs::path> at = cwd;
  for (std::size_t i = 0; i + 1 < args.size() && args[i] == "-C"; i += 2) {
    const fs::path next(args[i + 1]);
    at = next.is_absolute() || !at ? next : *at / next;
  }
  return at;
}

}  // namespace

std::chrono::milliseconds git_time_limit() {
  const char* raw = std::getenv("KYT_GIT_TIME_LIMIT_MS");
  if (raw == nullptr || *raw == '\0') return kGitTimeLimit;
  std::uint64_t ms = 0;
  const std::string_view text(raw);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms == 0) return kGitTimeLimit;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 86'400'000)));
}

std::vector<fs::path> remove_killed_git_locks(const fs::path& worktree, fs::file_time_type since) {
  std::vector<fs::path> removed;
  const std::optional<fs::path> git_dir = named_in(worktree / ".git", "gitdir: ", worktree);
  if (!git_dir) return removed;
  std::vector<fs::path> locks{*git_dir / "index.lock", *git_dir / "HEAD.lock"};
  const std::optional<fs::path> common = named_in(*git_dir / "commondir", "", *git_dir);
  const std::optional<fs::path> head = named_in(*git_dir / "HEAD", "ref: ", common.value_or(*git_dir));
  if (common && head) {
    const fs::path ref = head->lexically_relative(*common);
    if (!ref.empty() && *ref.begin() == "refs") locks.push_back(fs::path(*head).concat(".lock"));
  }
  // File times come from a coarser clock than the one `since` was read
  // from: a second of slack, far less than any lock a git left before.
  const fs::file_time_type from = since - std::chrono::seconds(1);
  for (const fs::path& lock : locks) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(lock, ec))) continue;
    const fs::file_time_type changed = fs::last_write_time(lock, ec);
    if (ec || changed < from) continue;
    if (fs::remove(lock, ec) && !ec) removed.push_back(lock);
  }
  return removed;
}

std::string git_duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

GitResult<GitOutput> run_git(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                             std::optional<std::string_view> input, std::chrono::milliseconds limit,
                             GitUserConfig config) {
  // Its own process group, so a time-out kills whatever git started too.
  platform::SpawnSpec plan;
  plan.program = "git";
  plan.args = args;
  plan.cwd = cwd;
  plan.env = git_environment(config);
  plan.pipe_stdin = input.has_value();
  plan.pipe_output = true;
  auto child = platform::ChildProcess::spawn(plan);
  if (!child) {
    const platform::SpawnFailure& f = child.error();
    return std::unexpected(io_error(f.err, f.step == platform::SpawnStep::Pipe ? "pipe" : "start git"));
  }
  const Clock::time_point start = Clock::now();
  const fs::file_time_type started_at = fs::file_time_type::clock::now();

  set_nonblocking(child->stdout_fd());
  set_nonblocking(child->stderr_fd());
  std::string_view pending_input = input.value_or(std::string_view());
  if (input) {
    set_nonblocking(child->stdin_fd());
    if (pending_input.empty()) child->close_stdin();
  }

  SigpipeGuard sigpipe;
  GitOutput result;
  std::optional<platform::ChildExit> status;
  for (;;) {
    // Move whatever is ready, waiting at most one poll interval; git's exit
    // wakes the wait too (its exit descriptor), so its end is seen at once.
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    if (child->stdout_fd() >= 0) fds[n++] = {child->stdout_fd(), POLLIN, 0};
    if (child->stderr_fd() >= 0) fds[n++] = {child->stderr_fd(), POLLIN, 0};
    if (child->stdin_fd() >= 0) fds[n++] = {child->stdin_fd(), POLLOUT, 0};
    if (!status && child->exit_fd() >= 0) fds[n++] = {child->exit_fd(), POLLIN, 0};
    if (n > 0) {
      ::poll(fds.data(), n, static_cast<int>(kGitPollInterval.count()));
    } else if (!status) {
      ::usleep(static_cast<useconds_t>(kGitPollInterval.count() * 1000));
    }
    if (child->stdout_fd() >= 0 && !drain(child->stdout_fd(), result.stdout_bytes)) child->close_stdout();
    if (child->stderr_fd() >= 0 && !drain(child->stderr_fd(), result.stderr_text)) child->close_stderr();
    if (child->stdin_fd() >= 0) {
      ssize_t w = ::write(child->stdin_fd(), pending_input.data(), pending_input.size());
      if (w > 0) pending_input.remove_prefix(static_cast<std::size_t>(w));
      if (w < 0 && errno == EPIPE) sigpipe.raised();
      // A child that stops reading early just loses the rest of its input.
      if (pending_input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) child->close_stdin();
    }

    if (!status) {
      auto ended = child->try_wait();
      if (!ended) {
        child->kill_group();
        return std::unexpected(io_error(ended.error(), "wait for git"));
      }
      status = *ended;
    }
    const bool drained = child->stdout_fd() < 0 && child->stderr_fd() < 0;
    if (status && drained) break;
    if (Clock::now() - start >= limit) {
      child->kill_group();
      if (status) break;  // git itself ended; something it started kept the pipes open
      (void)child->wait();
      // git is gone: what it held locked in a work tree of the store would
      // refuse every later git there.
      if (config == GitUserConfig::Ignore)
        if (const std::optional<fs::path> folder = run_folder(args, cwd)) (void)remove_killed_git_locks(*folder, started_at);
      std::string first;
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-C") {
          ++i;
          continue;
        }
        first = args[i];
        break;
      }
      return std::unexpected(GitError{GitError::Kind::TimedOut, 0,
                                      fmt::format("git {} timed out after {}", first, git_duration_text(limit))});
    }
  }
  result.code = status->code;
  if (!proto::utf8_valid(result.stderr_text)) result.stderr_text.clear();
  return result;
}

GitResult<GitOutput> run_git_strict(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                                    std::optional<std::string_view> input) {
  auto out = run_git(args, cwd, input, git_time_limit());
  if (!out) return out;
  if (out->code == 0) return out;
  std::string joined;
  for (const std::string& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return std::unexpected(GitError{GitError::Kind::Other, 0,
                                  fmt::format("git {} failed ({}): {}", joined, git_exit_text(out->code),
                                              proto::trim_white_space(out->stderr_text))});
}

std::string git_exit_text(std::optional<std::int32_t> code) {
  return platform::end_words(code);
}

std::string git_stdout_text(const GitOutput& output) {
  std::string text = proto::utf8_lossy(output.stdout_bytes);
  return std::string(proto::trim_white_space(text));
}

}  // namespace kyt::store
