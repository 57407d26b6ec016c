#include "kyt-platform/build_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kyt-platform/process_facts.h"
#include "test-support/as_unprivileged_user.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;
using kyt::testing::eventually;

// A child process ended and reaped when the test leaves.
struct Child {
  pid_t pid = -1;
  Child() = default;
  explicit Child(pid_t p) : pid(p) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { end(); }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Starts `program` as `argv0`, sleeping, after opening `locked` (when not
// empty) and taking a shared lock on it that the program keeps, as a build
// that takes the lock does.
pid_t start_runner(const fs::path& program, const std::string& argv0, const fs::path& locked = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!locked.empty()) {
      const int fd = ::open(locked.c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(126);
    }
    ::execl(program.c_str(), argv0.c_str(), "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::string runners_seen_by_nobody(const fs::path& file) {
  return kyt::testing::as_unprivileged_user([&] {
           std::string pids = " ";
           for (const Pid pid : processes_running_file(file)) pids += std::to_string(pid) + " ";
           return pids + (file_run_by_any_process(file) ? "any" : "none");
         })
      .value_or("no answer");
}

bool names(const std::string& seen, pid_t pid) { return seen.find(" " + std::to_string(pid) + " ") != std::string::npos; }

TEST(BuildLock, AProcessHoldsItsOwnBuildUntilItEnds) {
  // This program's own file: no other process of it takes the lock.
  const auto self = process_image_path(static_cast<Pid>(::getpid()));
  ASSERT_TRUE(self.has_value());
  const fs::path build(*self);
  EXPECT_TRUE(build_takes_lock(build));
  EXPECT_EQ(build_lock_state(build), BuildLockState::Free);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  Child child(::fork());
  if (child.pid == 0) {
    ::close(ready[0]);
    hold_own_build_lock();
    hold_own_build_lock();  // a second call takes nothing more
    [[maybe_unused]] auto w = ::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(build_lock_state(build), BuildLockState::Held);
  EXPECT_TRUE(file_run_by_any_process(build));
  const auto runners = processes_running_file(build);
  EXPECT_NE(std::find(runners.begin(), runners.end(), static_cast<Pid>(child.pid)), runners.end());
  child.end();
  EXPECT_EQ(build_lock_state(build), BuildLockState::Free);
}

TEST(BuildLock, WhatIsNotARegularFileOrCannotBeReadIsUnknown) {
  kyt::testing::TempDir dir;
  const fs::path build = dir.path() / "kyt";
  fs::copy_file("/proc/self/exe", build);
  fs::create_symlink(build, dir.path() / "link");
  EXPECT_EQ(build_lock_state(dir.path() / "link"), BuildLockState::Unknown);
  EXPECT_EQ(build_lock_state(dir.path()), BuildLockState::Unknown);
  EXPECT_EQ(build_lock_state(dir.path() / "missing"), BuildLockState::Unknown);
  EXPECT_FALSE(build_takes_lock(dir.path() / "missing"));
  fs::copy_file("/bin/sleep", dir.path() / "sleep");
  EXPECT_FALSE(build_takes_lock(dir.path() / "sleep"));
}

// What another user's processes run, seen by a user who may not look at
// their images: a build that takes the lock is run exactly by those holding
// it, whatever any process is named; an older build (here a copy of sleep)
// still counts as run by a hidden process named like it, or started from
// its folder through a link, unless that process holds another build's
// lock in the folder.
TEST(BuildLock, AnotherUsersProcessesRunExactlyTheBuildsTheyHoldTheLockOn) {
  if (::geteuid() != 0 || !kyt::testing::nobody_ids()) GTEST_SKIP() << "needs root and nobody to hide a process";
  kyt::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path folder = dir.path() / "bin";
  const fs::path elsewhere = dir.path() / "links";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  for (const auto& f : {folder, elsewhere}) ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
  const fs::path build = folder / "kyt";
  const fs::path kept = folder / "kyt.old-4";
  const fs::path older = folder / "kyt.old-2";  // a build from before the lock
  fs::copy_file("/proc/self/exe", build);
  fs::copy_file("/proc/self/exe", kept);
  fs::copy_file("/bin/sleep", older);
  fs::create_symlink(older, elsewhere / "kyt");

  // A process merely named like the builds, one named `zed` in a folder
  // named `zed`, one holding the installed build's lock, one started
  // through a link to the older build.
  Child named(start_runner("/bin/sleep", "kyt"));
  Child holder(start_runner("/bin/sleep", "kyt", build));
  Child linked(start_runner(elsewhere / "kyt", (elsewhere / "kyt").string()));
  for (const Child* c : {&named, &holder, &linked}) ASSERT_GT(c->pid, 0);
  ASSERT_TRUE(eventually([&] { return build_lock_state(build) == BuildLockState::Held; }));
  ASSERT_TRUE(eventually([&] { return process_runs_file(static_cast<Pid>(linked.pid), older); }));

  const std::string on_build = runners_seen_by_nobody(build);
  EXPECT_TRUE(names(on_build, holder.pid)) << on_build;
  EXPECT_FALSE(names(on_build, named.pid)) << on_build;
  EXPECT_NE(on_build.find("any"), std::string::npos) << on_build;

  const std::string on_kept = runners_seen_by_nobody(kept);
  EXPECT_EQ(on_kept, " none") << "no process holds the kept build's lock";

  const std::string on_older = runners_seen_by_nobody(older);
  EXPECT_TRUE(names(on_older, named.pid)) << on_older;
  EXPECT_TRUE(names(on_older, linked.pid)) << on_older;
  EXPECT_FALSE(names(on_older, holder.pid)) << "it holds the lock of another build: " << on_older;
}

}  // namespace
}  // namespace kyt::platform
