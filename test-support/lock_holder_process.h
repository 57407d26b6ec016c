#pragma once
// A child process that holds flocks under a command line of the test's
// choosing: what another apply or a daemon holding the install folder's
// lock looks like to a process that reads /proc/locks.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kyt-platform/lock_holders.h"
#include "kyt-platform/process_facts.h"
#include "test-support/eventually.h"

namespace kyt::testing {

// A child that takes the flock on the folder `folder` (and on each file of
// `files`, made when missing) and then becomes `argv` (a shell reading a
// pipe no one writes, named as the command to look like), holding the locks
// until it is killed when this goes. held() says whether /proc/locks names
// it as the folder's holder under its new command line.
class LockHolderProcess {
 public:
  LockHolderProcess(const std::filesystem::path& folder, std::vector<std::string> argv,
                    const std::vector<std::filesystem::path>& files = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(111);
      for (const auto& file : files) {
        const int locked = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
        if (locked < 0 || ::flock(locked, LOCK_EX) != 0) ::_exit(112);
      }
      int never[2];
      if (::pipe(never) != 0 || ::dup2(never[0], 0) != 0) ::_exit(113);
      std::vector<char*> words;
      for (std::string& w : argv) words.push_back(w.data());
      words.push_back(nullptr);
      ::execv(words[0], words.data());
      ::_exit(114);
    }
    const std::string last = argv.back();
    held_ = pid_ > 0 && eventually([&] {
              const auto holders = platform::flock_holders(folder);
              const auto command = platform::process_command_line(pid_);
              return std::find(holders.begin(), holders.end(), static_cast<platform::Pid>(pid_)) != holders.end() &&
                     command && command->ends_with(last);
            });
  }
  ~LockHolderProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LockHolderProcess(const LockHolderProcess&) = delete;
  LockHolderProcess& operator=(const LockHolderProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace kyt::testing
