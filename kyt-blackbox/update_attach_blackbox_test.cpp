// An attach to a hosted session across `kyt update apply --finish`, on the
// real binary: one whose new build is rolled back waits for the trial and
// ends on the session that comes back; one with piped input counts what
// the run that ended read.
#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-blackbox/piped_count_test_support.h"
#include "kyt-blackbox/update_test_support.h"
#include "test-support/piped_text.h"

namespace kyt::cli::test {
namespace {

// The new build's broker runs, but each of its brains hangs, never ready:
// the trial ends at its 30 s time-out, as long as an attach's reconnect
// window, and only the previous build's brain brings the session back, once.
TEST_F(UpdateCommands, AnAttachAcrossARolledBackFinishEndsOnTheSessionThatComesBack) {
  trust_signer();
  // Each run of the program says which run it is; the second and later end
  // by themselves a moment after, which ends the attach.
  const fs::path runs = kyt.root() / "runs";
  const std::string host = fmt::format(
      "#!/bin/sh\necho $$ >> {}.pids\nn=$(($(cat {} 2>/dev/null || echo 0) + 1))\necho $n > {}\necho \"run $n\"\n"
      "if [ $n -ge 2 ]; then sleep 3; exit 0; fi\nexec sleep 300\n",
      runs.string(), runs.string(), runs.string());
  ASSERT_EQ(kyt::testing::add_script_adapter(kyt, "hoster", host).exit_code, 0);
  const fs::path release_broker = kyt.root() / "release-broker";
  write_bytes(release_broker, this_build_renewed());
  fs::permissions(release_broker, fs::perms::owner_all);
  const std::string brain_hangs =
      fmt::format("#!/bin/sh\n[ \"$2\" = brain ] && exec sleep 300\nexec {} \"$@\"\n", release_broker.string());
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(brain_hangs));
  const auto started = run({"endpoint", "run", "--adapter", "hoster", "--id", "w1", "--start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  ASSERT_TRUE(kyt::testing::eventually([&] { return read_bytes(runs) == "1\n"; }, 30s)) << log();

  auto viewer = std::async(std::launch::async, [&] { return run({"rc", "w1", "--view"}, {}, 150s); });
  // The viewer is attached before the daemon goes.
  ASSERT_TRUE(kyt::testing::eventually(
      [&] {
        const auto info = kyt::testing::read_perch(kyt, "w1");
        return info && info->viewer_count.value_or(0) == 1;
      },
      30s));
  const auto finish = run({"update", "apply", "--finish"}, {}, 150s);
  EXPECT_EQ(finish.exit_code, 1) << finish.out << finish.err;
  EXPECT_NE(finish.err.find("Cycling 1 hosted session(s) onto the new version"), std::string::npos) << finish.err;
  EXPECT_NE(finish.err.find("UPDATE_ROLLED_BACK:v0.31.0 failed to come up and was rolled back"), std::string::npos)
      << finish.err << log();
  const auto seen = viewer.get();
  EXPECT_FALSE(seen.timed_out);
  EXPECT_EQ(seen.err.find("RC_FAIL"), std::string::npos) << seen.err;
  EXPECT_NE(seen.out.find("run "), std::string::npos) << seen.out;
  // The program ran once again, on the daemon this command restarted onto
  // the previous build: the broker left on the new build's bytes started no
  // brain that ran it first.
  EXPECT_EQ(read_bytes(runs), "2\n") << log();
  EXPECT_NE(seen.out.find("run 2"), std::string::npos) << seen.out;
  for (const std::string& pid : kyt::testing::lines_of(read_bytes(fs::path(runs.string() + ".pids"))))
    ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

// 5 MB piped into rc to a program that reads slowly, and --finish restarts
// the daemon onto a good build, which brings the session back as a new
// run: rc fails with one line whose count holds what the first run read
// between what it says was written and that plus what may have reached it
// before it was cut off, and says none of the rest may still arrive (the
// daemon that held it is gone).
TEST_F(UpdateCommands, APipedAttachAcrossAFinishCountsWhatTheRunThatEndedRead) {
  const fs::path runs = kyt.root() / "runs";
  const std::string reader = fmt::format(
      "#!/bin/sh\nn=$(($(cat {0} 2>/dev/null || echo 0) + 1))\necho $n > {0}\nstty raw -echo\necho \"run $n\"\n"
      "while head -c 65536 >>{0}.$n; do sleep 0.05; done\n",
      runs.string());
  ASSERT_EQ(kyt::testing::add_script_adapter(kyt, "reader", reader).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(read_bytes(exe())));
  const auto started = run({"endpoint", "run", "--adapter", "reader", "--id", "p1", "--start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  ASSERT_TRUE(kyt::testing::eventually([&] { return read_bytes(runs) == "1\n"; }, 30s)) << log();
  const std::string input = kyt::testing::piped_text(5'000'000);
  const fs::path in = kyt.root() / "in.txt";
  write_bytes(in, input);
  const fs::path first_run = fs::path(runs.string() + ".1");
  BackgroundKyt rc(kyt, {"rc", "p1"}, kyt.root() / "rc", in);
  std::error_code ec;
  ASSERT_TRUE(kyt::testing::eventually([&] { return fs::file_size(first_run, ec) >= 300000 && !ec; }, 60s))
      << rc.err();
  const auto finish = run({"update", "apply", "--finish"}, {}, 150s);
  EXPECT_EQ(finish.exit_code, 0) << finish.out << finish.err;
  EXPECT_EQ(rc.wait(), 1) << rc.err();
  const std::string err = rc.err();
  EXPECT_TRUE(err.starts_with("RC_FAIL:p1: ") && err.find('\n') == err.size() - 1) << err;
  EXPECT_EQ(err.find("input gap"), std::string::npos) << err;
  const std::uint64_t read_by_first = fs::file_size(first_run);
  const PipedCount count = whole_input_count(err, input.size());
  EXPECT_LE(count.written, read_by_first + kTerminalHold) << err;
  EXPECT_GE(count.written + count.reached, read_by_first) << err;
  EXPECT_EQ(count.pending, 0u) << err;
  EXPECT_GT(count.lost, 0u) << err;
}

}  // namespace
}  // namespace kyt::cli::test
