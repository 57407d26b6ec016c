#include "kyt-platform/process_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

// Waits for `pid`; its exit code, or -1 when a signal ended it.
int exit_code_of(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SpawnPlan shell_plan(const std::string& script) {
  SpawnPlan plan;
  plan.candidates = {"/bin/sh"};
  plan.argv = {"sh", "-c", script};
  return plan;
}

// Runs `plan` with its output on a pipe; the output and the exit code.
std::pair<std::string, int> run_captured(SpawnPlan plan) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", -2};
  plan.out = ChildStream::from(fds[1]);
  auto pid = spawn_program(plan);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (!pid) return {out, -3};
  return {out, exit_code_of(*pid)};
}

// A line of /proc/<pid>/status, e.g. "SigIgn:\t0000000000000000".
std::string status_line(const std::string& status, std::string_view name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name)) return line;
  }
  return {};
}

// Whatever this process ignores or blocks, and whatever descriptors it
// leaves open across exec, the program starts clean.
TEST(SpawnProgram, StartsWithDefaultSignalsAndOnlyItsStreams) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {}, old_pipe {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  const int leaked = ::dup2(STDERR_FILENO, 57);  // no close-on-exec flag
  ASSERT_EQ(leaked, 57);

  SpawnPlan status;
  status.candidates = {"/bin/cat"};
  status.argv = {"cat", "/proc/self/status"};
  const auto [text, code] = run_captured(status);
  const auto [_, fd_code] = run_captured(shell_plan("test ! -e /proc/self/fd/57"));

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(status_line(text, "SigIgn:"), "SigIgn:\t0000000000000000");
  EXPECT_EQ(status_line(text, "SigBlk:"), "SigBlk:\t0000000000000000");
  EXPECT_EQ(fd_code, 0) << "a descriptor of ours reached the program";
}

TEST(SpawnProgram, NamesTheStepThatFailed) {
  testing::TempDir dir;
  dir.write("plain", "not a program\n");
  struct Case {
    std::vector<std::string> candidates;
    std::optional<std::filesystem::path> cwd;
    SpawnStep step;
    int err;
  };
  const Case cases[] = {
      {{(dir / "missing").string()}, std::nullopt, SpawnStep::Exec, ENOENT},
      // A denied path is remembered past a later missing one.
      {{(dir / "plain").string(), (dir / "missing").string()}, std::nullopt, SpawnStep::Exec, EACCES},
      {{"/bin/true"}, dir / "no-such-folder", SpawnStep::Folder, ENOENT},
  };
  for (const Case& c : cases) {
    SpawnPlan plan;
    plan.candidates = c.candidates;
    plan.argv = {"x"};
    plan.cwd = c.cwd;
    auto pid = spawn_program(plan);
    ASSERT_FALSE(pid) << c.candidates.front();
    EXPECT_EQ(pid.error().step, c.step) << c.candidates.front();
    EXPECT_EQ(pid.error().err, c.err) << c.candidates.front();
  }
}

TEST(SpawnProgram, GroupsAndFolders) {
  testing::TempDir dir;
  // Fields 5 and 6 of /proc/<pid>/stat: the process group and the session.
  SpawnPlan plan = shell_plan("echo $$ $(cut -d' ' -f5,6 /proc/$$/stat) $(pwd)");
  plan.cwd = dir.path();
  for (ChildGroup group : {ChildGroup::NewGroup, ChildGroup::NewSession, ChildGroup::Inherit}) {
    plan.group = group;
    const auto [out, code] = run_captured(plan);
    ASSERT_EQ(code, 0);
    std::istringstream in(out);
    pid_t pid = 0, pgid = 0, sid = 0;
    std::string folder;
    in >> pid >> pgid >> sid >> folder;
    EXPECT_EQ(folder, std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(pgid == pid, group != ChildGroup::Inherit);
    EXPECT_EQ(sid == pid, group == ChildGroup::NewSession);
  }
}

// A detached program is re-parented at once: not our child, in a session it
// does not lead.
TEST(SpawnProgram, DetachedProgramIsNotOurs) {
  testing::TempDir dir;
  SpawnPlan plan = shell_plan("cut -d' ' -f6 /proc/$$/stat > " + (dir / "sid.tmp").string() + " && mv " +
                              (dir / "sid.tmp").string() + " " + (dir / "sid").string() + "; exec sleep 30");
  plan.detach = true;
  auto pid = spawn_program(plan);
  ASSERT_TRUE(pid) << pid.error().err;
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  pid_t sid = 0;
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "sid"); ++i) ::usleep(10000);
  std::ifstream(dir / "sid") >> sid;
  ::kill(*pid, SIGKILL);
  EXPECT_NE(sid, 0);
  EXPECT_NE(sid, *pid);
  EXPECT_NE(sid, ::getsid(0));
}

TEST(ExecCandidates, FoldersOfThePath) {
  struct Case {
    std::string_view program;
    std::string_view path;
    bool absolute_only;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"git", "/usr/bin:/bin", false, {"/usr/bin/git", "/bin/git"}},
      {"git", "/usr/bin::bin", false, {"/usr/bin/git", "git", "bin/git"}},
      {"git", "/usr/bin::bin:", true, {"/usr/bin/git"}},
      {"./tool", "/usr/bin", true, {"./tool"}},
      {"/opt/x", "", false, {"/opt/x"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exec_candidates(c.program, c.path, c.absolute_only), c.want) << c.program << " in " << c.path;
}

}  // namespace
}  // namespace kyt::platform
