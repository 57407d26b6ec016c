/*
 * Tests the guard in forked children, since closing standard descriptors would disturb the test
 * runner itself. Each child closes one set, runs the guard and reports its first finding as an
 * exit code, which the parent expects to be kFine.
 */
#include "kyt-platform/standard_fds.h"
#include "kyt-platform/same_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace kyt::platform {
namespace {

// What a child found wrong, as its exit code (0: nothing).
enum Finding : int {
  kFine = 0,
  kGuardFailed = 10,
  kStillClosed = 20,      // + the descriptor
  // Exit code 32, for example, means descriptor 2 was closed and did not become /dev/null.
  kNotDevNull = 30,       // + the descriptor
  kOpenOneChanged = 40,   // + the descriptor
  kInputNotEmpty = 50,
  kNextTookAStandardNumber = 60,
};

// In a forked child: closes `closed`, runs the guard and checks every
// standard descriptor. Never returns.
[[noreturn]] void check_in_child(const std::vector<int>& closed) {
  struct stat null_stat {};
  if (::stat("/dev/null", &null_stat) != 0) ::_exit(kGuardFailed);
  std::array<struct stat, 3> before{};
  // Taken before anything is closed, as the baseline for the descriptors that must stay untouched.
  for (int fd = 0; fd <= 2; ++fd) (void)::fstat(fd, &before[static_cast<std::size_t>(fd)]);
  for (int fd : closed) ::close(fd);
  if (!ensure_standard_fds()) ::_exit(kGuardFailed);
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) ::_exit(kStillClosed + fd);
    const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
    const struct stat& then = before[static_cast<std::size_t>(fd)];
    // st_rdev is the device a node stands for, so this holds whichever node was opened.
    if (was_closed && (!S_ISCHR(now.st_mode) || now.st_rdev != null_stat.st_rdev)) ::_exit(kNotDevNull + fd);
    if (!was_closed && !same_file(now, then)) ::_exit(kOpenOneChanged + fd);
  }
  if (std::find(closed.begin(), closed.end(), 0) != closed.end()) {
    char c;
    if (::read(0, &c, 1) != 0) ::_exit(kInputNotEmpty);
  }
  const int next = ::open("/dev/null", O_RDONLY);
  // Also true when the open itself fails and gives -1.
  if (next <= 2) ::_exit(kNextTookAStandardNumber);
  ::_exit(kFine);
}

TEST(StandardFds, ClosedOnesBecomeDevNullAndTheNextOpenTakesNoneOfTheirNumbers) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::string name = "closed:";
    for (int fd : closed) name += " " + std::to_string(fd);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it never goes on to the remaining cases or runs the
    // parent's exit handlers.
    if (pid == 0) check_in_child(closed);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << name;
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), kFine) << name;
  }
}

}  // namespace
}  // namespace kyt::platform
