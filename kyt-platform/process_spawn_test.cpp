#include "kyt-platform/process_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "kyt-platform/process_facts.h"
#include "kyt-platform/program_reaper.h"
#include "test-support/eventually.h"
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

// Starts that fail, each with the step and error it must be named by: a
// missing program, a denied one (remembered past a later missing one), and a
// missing working folder.
struct FailingStart {
  std::vector<std::string> candidates;
  std::optional<std::filesystem::path> cwd;
  SpawnStep step;
  int err;
};
std::vector<FailingStart> failing_starts(testing::TempDir& dir) {
  dir.write("plain", "not a program\n");
  return {
      {{(dir / "missing").string()}, std::nullopt, SpawnStep::Exec, ENOENT},
      {{(dir / "plain").string(), (dir / "missing").string()}, std::nullopt, SpawnStep::Exec, EACCES},
      {{"/bin/true"}, dir / "no-such-folder", SpawnStep::Folder, ENOENT},
  };
}

TEST(SpawnProgram, NamesTheStepThatFailed) {
  testing::TempDir dir;
  for (const FailingStart& c : failing_starts(dir)) {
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

// The state letter of /proc/<pid>/stat; '?' when there is no such process.
char state_of(pid_t pid) {
  // Read whole, without throwing for a process that ends meanwhile.
  const std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Reads `fd` to its end.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Reads numbers from `fd` until `count` lines have come.
std::vector<pid_t> numbers_from(int fd, std::size_t count) {
  std::string text;
  char buf[256];
  for (ssize_t n; std::count(text.begin(), text.end(), '\n') < static_cast<long>(count) &&
                  (n = ::read(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream in(text);
  std::vector<pid_t> out;
  for (pid_t n = 0; in >> n;) out.push_back(n);
  return out;
}

// A program below a reaper leads the session the plan asks for, as the
// reaper's child, and is reported by its own pid. The orphans it leaves
// (five background jobs of shells that ended) are reaped as they end,
// although the program itself never waits: none stays a zombie. A signal
// sent to the reaper reaches the program, and the reaper ends as it did.
TEST(SpawnBelowReaper, OrphansAreReapedAndTheProgramIsReportedByItsOwnPid) {
  ASSERT_TRUE(reaper_mode_served());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  SpawnPlan plan = shell_plan(
      "read a b c ppid pgrp sid rest < /proc/$$/stat; echo $$ $ppid $pgrp $sid; "
      "for i in 1 2 3 4 5; do sh -c 'sleep 0.2 & echo $!'; done; exec sleep 300");
  plan.group = ChildGroup::NewSession;
  plan.out = ChildStream::from(fds[1]);
  auto started = spawn_below_reaper(plan);
  ::close(fds[1]);
  ASSERT_TRUE(started) << static_cast<int>(started.error().step) << " " << started.error().err;
  const std::vector<pid_t> numbers = numbers_from(fds[0], 6);
  ::close(fds[0]);
  ASSERT_EQ(numbers.size(), 9u);
  EXPECT_NE(started->program, started->reaper);
  EXPECT_EQ(numbers[0], started->program);
  EXPECT_EQ(numbers[1], started->reaper);  // the program's parent
  EXPECT_EQ(numbers[2], started->program);  // its group and session
  EXPECT_EQ(numbers[3], started->program);
  EXPECT_EQ(::getpgid(started->reaper), started->reaper);
  for (std::size_t i = 4; i < numbers.size(); ++i) {
    EXPECT_TRUE(kyt::testing::eventually([&] { return state_of(numbers[i]) == '?'; }))
        << "orphan " << numbers[i] << " is left as " << state_of(numbers[i]);
  }
  EXPECT_EQ(state_of(started->program), 'S');

  ASSERT_EQ(::kill(started->reaper, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(started->reaper, &status, 0), started->reaper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(kyt::testing::eventually([&] { return state_of(started->program) == '?'; }));
}

// The reaper ends with the program's exit code, or by the signal that ended
// it; the program starts with no signal blocked or ignored.
TEST(SpawnBelowReaper, EndsAsTheProgramEnded) {
  struct Case {
    std::string script;
    std::string out;
    int code;    // -1: ended by `signal`
    int signal;
  };
  const Case cases[] = {
      // The shell reads its own mask with builtins only: a shell that forks
      // a reader blocks every signal of its own around the fork, and the
      // reader could see that.
      {"while read -r l; do case $l in SigBlk:*|SigIgn:*) printf '%s\\n' \"$l\";; esac; done </proc/$$/status; exit 7",
       "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n",
       7, 0},
      {"kill -TERM $$", "", -1, SIGTERM},
      {"kill -USR1 $$", "", -1, SIGUSR1},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    SpawnPlan plan = shell_plan(c.script);
    plan.out = ChildStream::from(fds[1]);
    auto started = spawn_below_reaper(plan);
    ::close(fds[1]);
    ASSERT_TRUE(started) << c.script;
    EXPECT_EQ(read_to_end(fds[0]), c.out) << c.script;
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(started->reaper, &status, 0), started->reaper);
    if (c.code >= 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << c.script << ": " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.script << ": " << status;
    }
  }
}

// A program that cannot start below a reaper fails as it would without one,
// naming the step, and leaves no process.
TEST(SpawnBelowReaper, NamesTheStepThatFailed) {
  testing::TempDir dir;
  const std::vector<FailingStart> cases = failing_starts(dir);
  const std::size_t children = descendant_pids(static_cast<Pid>(::getpid())).size();
  for (const FailingStart& c : cases) {
    SpawnPlan plan;
    plan.candidates = c.candidates;
    plan.argv = {"x"};
    plan.cwd = c.cwd;
    plan.group = ChildGroup::NewSession;
    auto started = spawn_below_reaper(plan);
    ASSERT_FALSE(started) << c.candidates.front();
    EXPECT_EQ(started.error().step, c.step) << c.candidates.front();
    EXPECT_EQ(started.error().err, c.err) << c.candidates.front();
  }
  EXPECT_EQ(descendant_pids(static_cast<Pid>(::getpid())).size(), children) << "a failed start left a process";
}

// A reaper whose host ended before the reaper asked to be told of its end
// (its parent is another process by then) starts nothing and ends, rather
// than wait for a signal that never comes.
TEST(SpawnBelowReaper, AReaperWhoseHostIsGoneStartsNothing) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  testing::TempDir dir;
  const std::string started = (dir / "started").string();
  SpawnPlan plan;
  plan.candidates = {"/bin/sh"};
  plan.argv = {"sh", "-c", "exec 3>/dev/null; exec \"$0\" \"$@\"", std::filesystem::read_symlink("/proc/self/exe"),
               std::string(kReaperMode), "group", std::to_string(gone), "1", "/bin/sh", "sh", "-c",
               "echo > " + started + "; exec sleep 300"};
  auto pid = spawn_program(plan);
  ASSERT_TRUE(pid);
  int status = 0;
  const bool ended = testing::eventually([&] { return ::waitpid(*pid, &status, WNOHANG) == *pid; });
  if (!ended) {
    (void)kill_process_tree(static_cast<Pid>(*pid));
    ::waitpid(*pid, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the reaper waits for a host that is gone";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
  EXPECT_FALSE(std::filesystem::exists(started));
}

// Run by hand, the reaper mode ends at once with a message and exit code 2
// on arguments it cannot use.
TEST(SpawnBelowReaper, ReaperModeRefusesArgumentsItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  const Case cases[] = {
      {{}, "too few arguments"},
      {{"bogus", "1", "1", "/bin/true", "true"}, "unknown setup 'bogus'"},
      {{"group", "me", "1", "/bin/true", "true"}, "'me' is not a process id"},
      {{"group", "1", "x", "/bin/true", "true"}, "'x' is not a count of program paths"},
      {{"group", "1", "0", "/bin/true", "true"}, "'0' is not a count of program paths"},
      {{"group", "1", "2", "/bin/true", "true"}, "the 2 program paths leave no program arguments"},
      {{"group", "1", "1", "/bin/true", "true"}, "no report pipe on descriptor 3"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    SpawnPlan plan;
    plan.candidates = {"/proc/self/exe"};
    plan.argv = {"kyt", std::string(kReaperMode)};
    plan.argv.insert(plan.argv.end(), c.args.begin(), c.args.end());
    plan.err = ChildStream::from(fds[1]);
    auto pid = spawn_program(plan);
    ::close(fds[1]);
    ASSERT_TRUE(pid);
    EXPECT_EQ(read_to_end(fds[0]),
              "kyt: __program-reaper: " + c.why + " (kyt starts this mode itself, for a program it hosts)\n");
    ::close(fds[0]);
    EXPECT_EQ(exit_code_of(*pid), 2) << c.why;
  }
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
