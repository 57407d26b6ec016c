// Bounded runs with real child processes.
#include "kyt-runtime/bounded_run.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "kyt-platform/process_facts.h"
#include "test-support/temp_dir.h"

namespace kyt::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BoundedRun, CapturesOutputAndExitCode) {
  auto r = run_template("sh -c \"echo out; echo err >&2; exit 3\"", {}, 30s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(BoundedRun, ValuesNeverChangeTheCommand) {
  // A value full of shell syntax arrives as one argument, untouched.
  const std::string nasty = "a b; echo pwned $(id) \"q\" 'r'";
  auto r = run_template("printf %s {v}", {{"v", nasty}}, 30s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->out, nasty);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(BoundedRun, FeedsInputAndReadsLargeOutput) {
  std::string input(1 << 20, 'x');
  input += "end";
  auto r = run_template("cat", {}, 30s, input);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->out, input);
  // A program that never reads its input does not stall the run.
  auto ignored = run_template("true", {}, 30s, input);
  ASSERT_TRUE(ignored) << ignored.error().to_string();
  EXPECT_EQ(ignored->exit_code, 0);
}

TEST(BoundedRun, CapturedOutputIsCapped) {
  // More than the cap is read to the end (the child is never blocked) but
  // only the cap is kept.
  auto r = run_template("head -c {n} /dev/zero", {{"n", std::to_string(kMaxCapturedBytes + 4096)}}, 60s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), kMaxCapturedBytes);
}

TEST(BoundedRun, SignalledChildHasNoExitCode) {
  auto r = run_template("sh -c \"kill -9 $$\"", {}, 30s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exit_code, std::nullopt);
}

TEST(BoundedRun, TimeoutKillsTheWholeProcessGroup) {
  kyt::testing::TempDir dir;
  const auto pidfile = dir / "grandchild.pid";
  // The child starts a grandchild that would outlive it, then waits forever.
  auto r =
      run_template("sh -c {script}", {{"script", "sleep 1000 & echo $! > '" + pidfile.string() + "'; wait"}}, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LaunchError::Kind::timeout);
  EXPECT_EQ(r.error().to_string(), "bounded invocation timed out after 1s (killed): sh -c sleep 1000 & echo $! > '" +
                                       pidfile.string() + "'; wait");
  const std::string text = kyt::testing::read_file(pidfile);
  ASSERT_FALSE(text.empty());
  const auto grandchild = static_cast<platform::Pid>(std::stoul(text));
  for (int i = 0; i < 500 && platform::pid_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(platform::pid_alive(grandchild));
}

TEST(BoundedRun, LeftBehindGrandchildDoesNotHoldTheRunPastItsBound) {
  kyt::testing::TempDir dir;
  const auto pidfile = dir / "bg.pid";
  // The child exits at once; a background grandchild keeps stdout open.
  // The bound is far above what the child needs even on a busy machine; a run
  // that waited for the grandchild's end would still run into it and fail.
  auto r =
      run_template("sh -c {script}", {{"script", "echo hi; sleep 1000 & echo $! > '" + pidfile.string() + "'"}}, 30s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "hi\n");
  const std::string text = kyt::testing::read_file(pidfile);
  if (!text.empty()) ::kill(static_cast<pid_t>(std::stol(text)), SIGKILL);
}

TEST(BoundedRun, StartFailures) {
  auto missing = run_template("/nonexistent/program --flag", {}, 30s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, LaunchError::Kind::spawn);
  EXPECT_TRUE(missing.error().to_string().starts_with("failed to spawn session: ")) << missing.error().to_string();

  auto empty = run_template("  ", {}, 30s);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "command template produced an empty command");

  auto unknown = run_template("echo {nope}", {}, 30s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, LaunchError::Kind::unknown_key);
}

TEST(BoundedRun, ProgramResolvesAgainstBaseFolder) {
  kyt::testing::TempDir dir;
  const auto tool = dir.write("tool", "#!/bin/sh\necho from-base \"$1\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  auto r = run_template_in("tool {x}", {{"x", "arg"}}, 30s, std::nullopt, dir.path());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->out, "from-base arg\n");
}

}  // namespace
}  // namespace kyt::runtime
