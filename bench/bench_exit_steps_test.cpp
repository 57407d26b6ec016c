/*
 * Checks the exit steps by forking a child for each scenario, letting it register steps and end,
 * then judging its wait status and the log its steps wrote. Children share nothing with the parent
 * but the files in a temporary folder, so the order of lines in the log proves the order of the
 * steps. The last test exercises the command gate directly, without a child.
 */
#include "bench/bench_exit_steps.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test-support/temp_dir.h"

namespace kyt::bench {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a child process (every step there is the child's own);
// its wait status.
template <class F>
int in_child(F body) {
  // The first registration has to happen inside `body`: a forked child keeps only the calling
  // thread, so a watcher started in the parent would not exist here.
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(99);  // the body ends the child itself
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The temporary stream closes at the end of the statement, so each line is in the file even if a
// signal ends the child right after.
void note(const std::filesystem::path& log, const std::string& line) {
  std::ofstream(log, std::ios::app) << line << '\n';
}

std::string read_all(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

// `volatile` keeps the compiler from dropping the store.
void fault() { *static_cast<volatile int*>(nullptr) = 1; }

// With the read end closed, the write raises SIGPIPE.
void break_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  ::close(fds[0]);
  (void)!::write(fds[1], "x", 1);
}

TEST(BenchExitSteps, InterruptionRunsTheStepsLastFirstThenEndsByTheSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    testing::TempDir dir{"kyt-exit-steps-"};
    const auto log = dir / "log";
    const int status = in_child([&] {
      at_exit([&] { note(log, "first"); });
      ExitStep kept([&] { note(log, "kept"); });
      { ExitStep gone([&] { note(log, "gone"); }); }
      ::kill(::getpid(), sig);
      // The stack never unwinds, so "kept" can only come from the watcher; "gone" ran when its
      // block closed.
      for (;;) ::pause();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(read_all(log), "gone\nkept\nfirst\n");
  }
}

TEST(BenchExitSteps, NormalExitRunsEachStepOnce) {
  testing::TempDir dir{"kyt-exit-steps-"};
  const auto log = dir / "log";
  const int status = in_child([&] {
    // Registered first, so removed last; the folder need not exist yet.
    remove_at_exit(dir / "made");
    std::filesystem::create_directories(dir / "made" / "inner");
    at_exit([&] { note(log, "first"); });
    ExitStep moved([&] { note(log, "moved"); });
    ExitStep target = std::move(moved);
    ExitStep ran([&] { note(log, "ran"); });
    ran.run();
    ran.run();
    // std::exit skips the destructors of locals but runs those of statics. This one is destroyed
    // before the exit handler installed earlier, so "moved" precedes "first".
    static ExitStep lasting;
    lasting = std::move(target);
    std::exit(3);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(read_all(log), "ran\nmoved\nfirst\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "made"));
}

// Another thread that ends the program (exit, abort, a fault) while an
// interruption's steps run waits for them: the steps finish and the
// program still ends by the signal.
TEST(BenchExitSteps, AnEndOnAnotherThreadWaitsForTheInterruptedSteps) {
  enum class End { Exit, Abort, Fault, BrokenPipe, ScopedStep };
  for (End end : {End::Exit, End::Abort, End::Fault, End::BrokenPipe, End::ScopedStep}) {
    SCOPED_TRACE(static_cast<int>(end));
    testing::TempDir dir{"kyt-exit-steps-"};
    const auto log = dir / "log";
    const int status = in_child([&] {
      static std::atomic<bool> started{false};
      at_exit([&] {
        started = true;
        // Holds the steps open long enough for the other thread to try its own end; getting past
        // it would show as exit code 98.
        std::this_thread::sleep_for(300ms);
        note(log, "done");
      });
      ExitStep other_step([&] { note(log, "scoped"); });
      std::thread([&, end] {
        while (!started) std::this_thread::sleep_for(1ms);
        switch (end) {
          case End::Exit: std::exit(0);
          case End::Abort: std::abort();
          case End::Fault: fault(); break;
          case End::BrokenPipe: break_pipe(); break;
          case End::ScopedStep: other_step.run(); break;
        }
        ::_exit(98);
      }).detach();
      ::kill(::getpid(), SIGTERM);
      for (;;) ::pause();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // The scoped step ran once, with the others, last registered first.
    EXPECT_EQ(read_all(log), "scoped\ndone\n");
  }
}

TEST(BenchExitSteps, WithoutAnInterruptionAFaultOrBrokenPipeEndsTheProgramAsBefore) {
  for (auto [cause, sig] : {std::pair{&fault, SIGSEGV}, std::pair{&break_pipe, SIGPIPE}}) {
    SCOPED_TRACE(sig);
    const int status = in_child([cause] {
      // An empty step is enough to install the handlers under test.
      at_exit([] {});
      cause();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

TEST(BenchExitSteps, AClosedGatePassesNoCommand) {
  CommandGate gate;
  int runs = 0;
  EXPECT_TRUE(gate.pass([&] { ++runs; }));
  gate.close();
  EXPECT_FALSE(gate.pass([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kyt::bench
