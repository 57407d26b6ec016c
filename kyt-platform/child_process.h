#pragma once
// Starting an outside program as a child process: an argument vector (never
// a shell), standard streams piped or on /dev/null, its own process group (or
// session) so the whole group can be killed, and the child set-up of
// spawn_program (default signal handling, no descriptors of ours).
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kyt-platform/exit_words.h"
#include "kyt-platform/process_spawn.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

struct SpawnSpec {
  std::string program;                          // searched on PATH when it holds no '/'
  std::vector<std::string> args;                // the arguments after the program
  std::optional<std::filesystem::path> cwd;     // the caller's folder when absent
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; the caller's when absent
  bool pipe_stdin = false;                      // else /dev/null
  bool pipe_output = false;                     // stdout and stderr piped, else /dev/null
  bool new_session = false;                     // setsid (a detached program) instead of a new process group
};

// The exit of a child: the code when it exited by itself, none when a signal
// ended it.
struct ChildExit {
  std::optional<int> code;
};

class ChildProcess {
 public:
  // Starts the program (searched on our PATH); the error is the step of the
  // failed start and its errno (a missing program, a folder that cannot be
  // entered, ...).
  static std::expected<ChildProcess, SpawnFailure> spawn(const SpawnSpec& launch);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes; a child that was not waited for is handed to a
  // background reaper so it leaves no zombie.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes; -1 when not piped or already closed.
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  void close_stdin();
  void close_stdout();
  void close_stderr();
  // A descriptor that polls readable once the child has ended (a pidfd), so
  // a wait for output and exit together needs no timer; -1 when the kernel
  // gives none.
  int exit_fd() const { return exit_.get(); }

  // The exit when the child has ended, none while it runs, or the errno of a
  // failed query. Never blocks.
  std::expected<std::optional<ChildExit>, int> try_wait();
  // Waits for the child to end; the errno of a failed wait.
  std::expected<ChildExit, int> wait();
  // Sends SIGKILL to the child's whole process group; errors are ignored.
  void kill_group();
  // Gives the child up: it runs on by itself and a background thread reaps
  // it when it ends.
  void release();

 private:
  ChildProcess() = default;
  void close_all();

  pid_t pid_ = -1;
  bool reaped_ = true;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd exit_;
};

// The environment of this process as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace kyt::platform
