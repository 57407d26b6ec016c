#pragma once
// A child process that runs a given file (a copy of sleep) until it is
// ended: the process that pins a build for the checks of builds in use.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "kyt-platform/process_facts.h"
#include "test-support/eventually.h"

namespace kyt::daemon::test {

class FileRunner {
 public:
  // Starts `path` as "sleep 30" when `start`, else holds no process.
  explicit FileRunner(const std::filesystem::path& path, bool start = true) : path_(path) {
    if (!start) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(path.c_str(), "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  FileRunner(const FileRunner&) = delete;
  FileRunner& operator=(const FileRunner&) = delete;
  ~FileRunner() { end(); }

  pid_t pid() const { return pid_; }
  // Whether the child runs the file now (within 10 s of its start).
  bool running() const {
    return pid_ > 0 &&
           kyt::testing::eventually([&] { return platform::file_run_by_any_process(path_); }, std::chrono::seconds(10));
  }
  // Kills and reaps the child, if any.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::filesystem::path path_;
  pid_t pid_ = 0;
};

}  // namespace kyt::daemon::test
