#include "kyt-platform/process_facts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test-support/as_unprivileged_user.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

using kyt::testing::eventually;

// Forks a child that sleeps until killed; returns its pid.
pid_t spawn_sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

TEST(ProcessFacts, LivenessOfSelfZeroHugeAndZombie) {
  EXPECT_TRUE(pid_alive(static_cast<Pid>(::getpid())));
  EXPECT_FALSE(pid_alive(0));
  // An id beyond pid_t must never reach kill() as a negative group id.
  EXPECT_FALSE(pid_alive(0xFFFFFFFFu));
  EXPECT_FALSE(pid_alive(0x80000000u));

  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Exited but not reaped: a zombie, which counts as dead.
  EXPECT_TRUE(eventually([&] { return !pid_alive(static_cast<Pid>(child)); }));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(pid_alive(static_cast<Pid>(child)));
}

TEST(ProcessFacts, StateFollowsAStopAndAContinue) {
  const pid_t child = spawn_sleeper();
  ASSERT_GT(child, 0);
  const auto pid = static_cast<Pid>(child);
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 'S'; })) << process_state(pid).value_or('?');
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 'T'; })) << process_state(pid).value_or('?');
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 'S'; })) << process_state(pid).value_or('?');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(process_state(pid), std::nullopt);
  EXPECT_EQ(process_state(0), std::nullopt);
}

TEST(ProcessFacts, ParentAncestorsAndTable) {
  auto parent = parent_pid();
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(*parent, static_cast<Pid>(::getppid()));
  auto ancestors = ancestor_pids();
  ASSERT_FALSE(ancestors.empty());
  EXPECT_EQ(ancestors.front(), *parent);
  EXPECT_LE(ancestors.size(), 40u);
  auto table = process_table();
  auto self = std::find_if(table.begin(), table.end(),
                           [](auto& row) { return row.first == static_cast<Pid>(::getpid()); });
  ASSERT_NE(self, table.end());
  EXPECT_EQ(self->second, *parent);
  EXPECT_EQ(parent_pid_of(static_cast<Pid>(::getpid())), parent);
}

TEST(ProcessFacts, ImageNameIsFileNameOnly) {
  auto name = process_image_name(static_cast<Pid>(::getpid()));
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->find('/'), std::string::npos);
  EXPECT_EQ(*name, "platform_tests");
  auto path = process_image_path(static_cast<Pid>(::getpid()));
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->ends_with("/platform_tests"));
  EXPECT_FALSE(process_image_name(0).has_value());
}

// A build is the same whether the process runs that file or a copy of its
// bytes put in its place; another file of another content is not it.
TEST(ProcessFacts, RunsBuildTakesTheFileOrACopyOfItsBytes) {
  const Pid self = static_cast<Pid>(::getpid());
  const auto path = process_image_path(self);
  ASSERT_TRUE(path.has_value());
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("runs-build-" + std::to_string(self));
  std::filesystem::create_directories(dir);
  const auto copy = dir / "copy";
  std::filesystem::copy_file(*path, copy, std::filesystem::copy_options::overwrite_existing);
  const auto other = dir / "other";
  {
    std::ofstream(other, std::ios::binary) << "not this build";
  }
  EXPECT_TRUE(process_runs_build(self, *path));
  EXPECT_FALSE(process_runs_file(self, copy));
  EXPECT_TRUE(process_runs_build(self, copy));
  EXPECT_FALSE(process_runs_build(self, other));
  // The same size, one byte changed: another build.
  const auto changed = dir / "changed";
  std::filesystem::copy_file(*path, changed, std::filesystem::copy_options::overwrite_existing);
  {
    std::fstream patch(changed, std::ios::binary | std::ios::in | std::ios::out);
    patch.seekg(4096);
    const char was = static_cast<char>(patch.get());
    patch.seekp(4096);
    patch.put(static_cast<char>(was ^ 1));
  }
  ASSERT_EQ(std::filesystem::file_size(changed), std::filesystem::file_size(*path));
  EXPECT_FALSE(process_runs_build(self, changed));
  EXPECT_FALSE(process_runs_build(self, dir / "missing"));
  EXPECT_FALSE(process_runs_build(0, *path));
  std::filesystem::remove_all(dir);
}

// A file a process runs is found among all processes, under any name it has
// now; a copy of its bytes is not run by anyone.
TEST(ProcessFacts, FileRunByAnyProcessFollowsTheFile) {
  const Pid self = static_cast<Pid>(::getpid());
  const auto path = process_image_path(self);
  ASSERT_TRUE(path.has_value());
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("run-by-any-" + std::to_string(self));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(*path, dir / "copy", std::filesystem::copy_options::overwrite_existing);
  std::error_code linked;
  std::filesystem::create_hard_link(*path, dir / "link", linked);
  EXPECT_TRUE(file_run_by_any_process(*path));
  if (!linked) {
    EXPECT_TRUE(file_run_by_any_process(dir / "link"));
  }
  EXPECT_FALSE(file_run_by_any_process(dir / "copy"));
  EXPECT_FALSE(file_run_by_any_process(dir / "missing"));
  std::filesystem::remove_all(dir);
}

// A process whose image this process may not look at (root's, looked at by
// nobody) counts as running a build when its argv[0] names a file in the
// build's folder, or is a bare name sharing the build's stem (a build and
// the ones kept beside it); one whose argv[0] names another folder does not.
TEST(ProcessFacts, AProcessWhoseImageCannotBeReadRunsABuildItsProgramNameNames) {
  if (::geteuid() != 0 || !kyt::testing::nobody_ids()) GTEST_SKIP() << "needs root and nobody to hide a process";
  kyt::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string name = "probe" + std::to_string(::getpid());
  const std::filesystem::path build = dir.path() / name;
  const std::filesystem::path kept = dir.path() / (name + ".old-4");
  for (const auto& file : {build, kept}) std::filesystem::copy_file("/bin/sleep", file);
  // Root's sleepers: one run by its path, one from the folder under the bare
  // name, one of another folder.
  struct Runner {
    std::filesystem::path program;
    std::string argv0;
    pid_t pid = -1;
  };
  std::vector<Runner> runners{{build, build.string()}, {build, name}, {"/bin/sleep", "/bin/sleep"}};
  struct EndRunners {
    std::vector<Runner>& runners;
    ~EndRunners() {
      for (const Runner& r : runners) {
        if (r.pid <= 0) continue;
        ::kill(r.pid, SIGKILL);
        ::waitpid(r.pid, nullptr, 0);
      }
    }
  } end_runners{runners};
  for (Runner& r : runners) {
    r.pid = ::fork();
    if (r.pid == 0) {
      ::execl(r.program.c_str(), r.argv0.c_str(), "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(r.pid, 0);
  }
  for (const Runner& r : runners) {
    EXPECT_TRUE(eventually([&] { return process_runs_file(static_cast<Pid>(r.pid), r.program); })) << r.argv0;
  }
  const auto listed = [](const std::filesystem::path& file) {
    return kyt::testing::as_unprivileged_user([&] {
      std::string pids;
      for (const Pid pid : processes_running_file(file)) pids += std::to_string(pid) + " ";
      return pids;
    });
  };
  const auto has = [](const std::optional<std::string>& pids, pid_t pid) {
    return pids && (" " + *pids).find(" " + std::to_string(pid) + " ") != std::string::npos;
  };
  for (const auto& file : {build, kept}) {
    SCOPED_TRACE(file.filename().string());
    const auto pids = listed(file);
    ASSERT_TRUE(pids.has_value()) << "the unprivileged child gave no answer";
    EXPECT_TRUE(has(pids, runners[0].pid)) << *pids;
    EXPECT_TRUE(has(pids, runners[1].pid)) << *pids;
    EXPECT_FALSE(has(pids, runners[2].pid)) << *pids;
  }
  // A build no process runs is run by none, whatever processes hide their
  // images: kernel threads and a process of root's that ended and is not
  // reaped yet, whose command lines are empty, among them.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  runners.push_back({"", "", ended});
  ASSERT_TRUE(eventually([&] { return process_state(static_cast<Pid>(ended)) == 'Z'; }));
  const std::filesystem::path unused = dir.path() / "unused" / ("unused" + std::to_string(::getpid()));
  std::filesystem::create_directories(unused.parent_path());
  ASSERT_EQ(::chmod(unused.parent_path().c_str(), 0755), 0);
  std::filesystem::copy_file("/bin/sleep", unused);
  EXPECT_EQ(listed(unused), "");
}

TEST(ProcessFacts, CommandLineJoinsArguments) {
  auto line = process_command_line(static_cast<Pid>(::getpid()));
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("platform_tests"), std::string::npos);
  EXPECT_FALSE(process_command_line(0).has_value());
}

TEST(ProcessFacts, StartTimeRejectsLaterReuse) {
  auto start = process_start_unix_ms(static_cast<Pid>(::getpid()));
  ASSERT_TRUE(start.has_value());
  auto now_s = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(*start / 1000, now_s + 1);
  // Not long before now either: a wrong boot time moves every start time.
  EXPECT_GE(*start / 1000 + 3600, now_s);
  // Recorded now: the running process started before, so it is trusted.
  EXPECT_TRUE(pid_alive_since(static_cast<Pid>(::getpid()), now_s));
  // Recorded long before this process started: the id must belong to an
  // earlier process, so this one is not the recorded owner.
  EXPECT_FALSE(pid_alive_since(static_cast<Pid>(::getpid()), *start / 1000 - 3600));
}

TEST(ProcessFacts, DescendantsAndTreeKill) {
  // child forks a grandchild; both sleep.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    pid_t grand = spawn_sleeper();
    (void)!::write(fds[1], &grand, sizeof grand);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t grand = 0;
  ASSERT_EQ(::read(fds[0], &grand, sizeof grand), static_cast<ssize_t>(sizeof grand));
  ::close(fds[0]);

  auto desc = descendant_pids(static_cast<Pid>(child));
  ASSERT_EQ(desc.size(), 1u);
  EXPECT_EQ(desc[0], static_cast<Pid>(grand));
  EXPECT_TRUE(descendant_pids(0).empty());

  kill_process_tree(static_cast<Pid>(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // The grandchild was reparented and reaped elsewhere; it must be gone.
  EXPECT_TRUE(eventually([&] { return !pid_alive(static_cast<Pid>(grand)); }));
}

// A tree whose root keeps starting children while it is killed: nothing
// it started may outlive the kill.
TEST(ProcessFacts, TreeKillOfAForkingRootLeavesNoChildBehind) {
  // Each child sleeps under a name no other process has.
  const std::string name = "299." + std::to_string(::getpid());
  const std::string loop = "i=0; while [ $i -lt 3000 ]; do sleep " + name + " & i=$((i+1)); done; wait";
  const pid_t root = ::fork();
  if (root == 0) {
    ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(root, 0);
  ASSERT_TRUE(eventually([&] { return descendant_pids(static_cast<Pid>(root)).size() >= 50; }));

  kill_process_tree(static_cast<Pid>(root));
  int status = 0;
  ASSERT_EQ(::waitpid(root, &status, 0), root);
  EXPECT_TRUE(WIFSIGNALED(status));
  const auto sleepers = [&] {
    std::size_t n = 0;
    for (const auto& [pid, parent] : process_table()) {
      auto cmd = process_command_line(pid);
      if (cmd && *cmd == "sleep " + name && pid_alive(pid)) ++n;
    }
    return n;
  };
  // The killed ones are reaped by whoever inherits them, a moment later.
  std::size_t left = 0;
  EXPECT_TRUE(eventually([&] { return (left = sleepers()) == 0; })) << left << " children outlived the kill";
  // Whatever escaped is not left running on the machine.
  if (left > 0) std::system(("pkill -KILL -f '^sleep " + name + "$'").c_str());
}

// A tree kill that cannot end its root says so, naming it, and touches
// nothing: a process that does not exist, and another user's.
TEST(ProcessFacts, TreeKillReportsARootItCannotEnd) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  auto missing = kill_process_tree(static_cast<Pid>(gone));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot end process " + std::to_string(gone) + ": No such process (os error 3)");
  auto zero = kill_process_tree(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().os_error, ESRCH);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to try as another user";
  const pid_t target = spawn_sleeper();
  ASSERT_GT(target, 0);
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    auto refused = kill_process_tree(static_cast<Pid>(target));
    if (refused) ::_exit(11);
    ::_exit(refused.error().os_error == EPERM && refused.error().message().starts_with("cannot end process ") ? 0 : 12);
  }
  ASSERT_GT(other, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Not stopped, not ended.
  EXPECT_EQ(::waitpid(target, &status, WNOHANG | WUNTRACED), 0);
  ::kill(target, SIGKILL);
  ::waitpid(target, nullptr, 0);
}

}  // namespace
}  // namespace kyt::platform
