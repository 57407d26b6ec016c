#pragma once
// A stand-in for git, put first on the PATH of a daemon or a command, that
// holds one chosen git step at its start, or once git has done it and
// before its caller hears so, until the test lets it go: a test lands
// something (a restore of the work tree) while that step is under way.
// Armed with the words the step's arguments hold (" add ", " merge "), the
// first git run that holds them claims the arm, says so and waits; every
// other run is the real git at once. Header-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::testing {

class GitStepHold {
 public:
  explicit GitStepHold(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "bin");
    ::mkfifo((dir_ / "go").c_str(), 0600);
    const std::string h = dir_.string();
    write_file(dir_ / "bin" / "git",
               "#!/bin/sh\n"
               "h='" + h + "'\n"
               "hold() { echo \"$*\" > \"$h/held.new\" && mv \"$h/held.new\" \"$h/held\"; read line < \"$h/go\"; }\n"
               "claims() {\n"
               "  a=$1; shift; words=$(cat \"$h/$a\" 2>/dev/null)\n"
               "  [ -n \"$words\" ] || return 1\n"
               "  case \" $* \" in *\"$words\"*) ;; *) return 1 ;; esac\n"
               "  mv \"$h/$a\" \"$h/claimed\" 2>/dev/null\n"
               "}\n"
               "if claims arm \"$@\"; then hold \"$@\"; fi\n"
               "if claims arm-end \"$@\"; then /usr/bin/git \"$@\"; rc=$?; hold \"$@\"; exit $rc; fi\n"
               "exec /usr/bin/git \"$@\"\n");
    std::filesystem::permissions(dir_ / "bin" / "git", std::filesystem::perms::owner_all);
  }
  ~GitStepHold() { release(); }
  GitStepHold(const GitStepHold&) = delete;
  GitStepHold& operator=(const GitStepHold&) = delete;

  // The PATH that finds the stand-in first.
  std::string path() const {
    const char* path = std::getenv("PATH");
    return (dir_ / "bin").string() + ":" + (path != nullptr && *path != '\0' ? path : "/usr/bin:/bin");
  }
  enum class At { Start, End };
  // The next git run whose arguments hold `words` waits at its start, or
  // once git has ended (its exit code kept for its caller).
  void arm(const std::string& words, At at = At::Start) {
    std::filesystem::remove(dir_ / "claimed");
    std::filesystem::remove(dir_ / "held");
    write_file(dir_ / "arm.new", words);
    std::filesystem::rename(dir_ / "arm.new", dir_ / (at == At::Start ? "arm" : "arm-end"));
  }
  // Waits until an armed step waits; its arguments, empty when none came.
  std::string held(std::chrono::milliseconds bound = std::chrono::seconds(60)) const {
    if (!eventually([&] { return std::filesystem::exists(dir_ / "held"); }, bound)) return "";
    return read_file(dir_ / "held");
  }
  // Lets a waiting step go on (nothing when none waits).
  void release() {
    if (!std::filesystem::exists(dir_ / "held")) return;
    // The step opens its end once it said it waits: try until it has.
    (void)eventually([&] {
      const int fd = ::open((dir_ / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;
      (void)!::write(fd, "\n", 1);
      ::close(fd);
      return true;
    });
    std::filesystem::remove(dir_ / "held");
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace kyt::testing
