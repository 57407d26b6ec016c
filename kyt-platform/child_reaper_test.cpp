#include "kyt-platform/child_reaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "kyt-platform/process_spawn.h"

namespace kyt::platform {
namespace {

SpawnPlan shell_plan(const std::string& script) {
  SpawnPlan plan;
  plan.candidates = {"/bin/sh"};
  plan.argv = {"sh", "-c", script};
  return plan;
}

// True once no process has this id any more (a zombie still has it).
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Runs in a process of its own, which becomes a child subreaper: an orphan
// is re-parented to it and reaped by it once it ends, while a child it started itself is left
// for its own wait, exit status intact. The exit code names the first check
// that failed (0: none).
int adopt_and_reap() {
  if (!adopt_orphans()) return 10;
  auto own = spawn_program(shell_plan("exit 7"));
  if (!own) return 11;
  // Started through a middle process that exits at once: an orphan, ours.
  SpawnPlan detached = shell_plan("exec sleep 60");
  detached.detach = true;
  auto adopted = spawn_program(detached);
  if (!adopted) return 12;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Once its middle process is gone it is this process's child, not init's:
  // only this process can reap it.
  while (parent_pid_of(static_cast<Pid>(*adopted)) != static_cast<Pid>(::getpid())) {
    if (std::chrono::steady_clock::now() > until) return 18;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (::kill(*adopted, SIGKILL) != 0) return 19;
  while (!reaped(*adopted)) {
    if (std::chrono::steady_clock::now() > until) return 13;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The own child ended long ago and several passes have gone by.
  if (reaped(*own)) return 14;
  int status = 0;
  if (::waitpid(*own, &status, 0) != *own) return 15;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) return 16;
  // Nothing left to reap.
  if (!reap_adopted_orphans().empty()) return 17;
  return 0;
}

TEST(ChildReaper, ReapsAdoptedOrphansAndLeavesOwnChildren) {
  EXPECT_EXIT(std::_Exit(adopt_and_reap()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kyt::platform
