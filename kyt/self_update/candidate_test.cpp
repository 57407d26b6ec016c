#include "kyt/self_update/candidate.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kyt-platform/process_facts.h"
#include "kyt-store/read_text_file.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

// Whether `pid` has ended (a zombie counts).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const auto stat = store::read_text_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  const std::size_t paren = stat->rfind(')');
  return paren == std::string::npos || (paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z');
}

// A candidate that hangs with a child of its own, leading a process group
// of its own as the launch makes it; the child's id is written to `child_file`.
pid_t spawn_hanging(const std::string& child_file) {
  const std::string script = fmt::format("sleep 600 & echo $! > '{}'; wait", child_file);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

// A hung candidate is ended with everything in its group; one whose id
// another process has now (its start time differs) is left alone.
TEST(EndCandidate, EndsTheHungCandidateAndItsGroupButNoOtherProcess) {
  for (const bool same_start : {true, false}) {
    SCOPED_TRACE(same_start);
    testing::TempDir dir;
    const std::string child_file = (dir.path() / "child.pid").string();
    const pid_t leader = spawn_hanging(child_file);
    ASSERT_GT(leader, 0);
    pid_t child = 0;
    ASSERT_TRUE(testing::eventually([&] {
      const auto text = store::read_text_file(child_file);
      child = text ? static_cast<pid_t>(std::atol(text->c_str())) : 0;
      return child > 0;
    }));
    LaunchedCandidate candidate = launched_candidate(static_cast<std::uint32_t>(leader));
    ASSERT_TRUE(candidate.start_ticks.has_value());
    if (!same_start) *candidate.start_ticks += 1;
    end_candidate(candidate);
    if (same_start) {
      EXPECT_TRUE(testing::eventually([&] { return gone(leader) && gone(child); }, std::chrono::seconds(10)))
          << leader << " " << child;
    } else {
      EXPECT_FALSE(gone(leader));
      EXPECT_FALSE(gone(child));
      ::kill(-leader, SIGKILL);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(leader, &status, 0);
  }
}

}  // namespace
}  // namespace kyt::cli
