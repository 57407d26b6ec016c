#pragma once
// For black-box tests: a `kyt` started in the background, its standard
// error (and standard output, unless a pipe is asked for) going to files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test-support/kyt_env.h"

namespace kyt::cli::test {

// The whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class BackgroundKyt {
 public:
  // `kyt <args>` with standard output in <dir>/out.txt.
  BackgroundKyt(const kyt::testing::KytEnv& env, const std::vector<std::string>& args,
                const std::filesystem::path& dir, const std::filesystem::path& stdin_file = "/dev/null")
      : BackgroundKyt(env, args, dir, false, stdin_file) {}
  // The same, standard output on a pipe the test reads (or leaves unread)
  // itself when `out_pipe` is set.
  BackgroundKyt(const kyt::testing::KytEnv& env, const std::vector<std::string>& args,
                const std::filesystem::path& dir, bool out_pipe,
                const std::filesystem::path& stdin_file = "/dev/null")
      : out_(dir / "out.txt"), err_(dir / "err.txt") {
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv{kyt::testing::kyt_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs = kyt::testing::apply_env(kyt::testing::clean_env(), env.overrides());
    if (!kyt::testing::private_kyt_env(envs)) return;
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_file.c_str(), O_RDONLY, 0);
    if (out_pipe) {
      if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    if (out_pipe) {
      ::close(fds[1]);
      pipe_ = fds[0];
    }
  }
  ~BackgroundKyt() {
    kill();
    if (pipe_ >= 0) ::close(pipe_);
  }
  BackgroundKyt(const BackgroundKyt&) = delete;
  BackgroundKyt& operator=(const BackgroundKyt&) = delete;

  // Waits until standard error (output) holds `text`, or 20 s pass.
  bool wait_err(const std::string& text) { return wait_in(err_, text); }
  bool wait_out(const std::string& text) { return wait_in(out_, text); }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // Waits (up to 20 s) until the program sleeps in a write to its standard
  // output: the pipe is full and nobody reads it.
  bool wait_blocked_on_output() const {
    for (int i = 0; i < 400 && pid_ > 0; ++i) {
      if (blocked_on_output()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Reads what the pipe holds now, waiting up to `wait` for the first byte.
  std::string read_pipe(std::chrono::milliseconds wait) {
    std::string got;
    pollfd p{pipe_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    while (::poll(&p, 1, timeout) > 0) {
      char buf[65536];
      ssize_t k = ::read(pipe_, buf, sizeof buf);
      if (k <= 0) break;
      got.append(buf, static_cast<std::size_t>(k));
      timeout = 0;
    }
    return got;
  }

  // Waits for the exit (up to 30 s); the exit code, or -1.
  int wait() {
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  pid_t pid() const { return pid_; }
  // Whether the program has ended (it is not reaped: wait() still says how).
  bool exited() const {
    if (pid_ <= 0) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  // Whether a thread of the program sleeps in write(1, …) or writev(1, …).
  bool blocked_on_output() const {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::istringstream call(slurp(task.path() / "syscall"));
      long number = -1;
      std::string fd;
      if (!(call >> number >> fd) || fd != "0x1" || (number != SYS_write && number != SYS_writev)) continue;
      const std::string stat = slurp(task.path() / "stat");
      const auto end = stat.rfind(") ");
      if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S') return true;
    }
    return false;
  }

  static bool wait_in(const std::filesystem::path& p, const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (slurp(p).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int pipe_ = -1;
};

}  // namespace kyt::cli::test
