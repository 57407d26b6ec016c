// The real `kyt rc` against a real daemon when the session ends at an
// awkward moment: an attach made as the program exits, a viewer that fell
// behind and comes back after the end, and piped input whose hosting
// broker is killed and whose endpoint comes back without it. Every attach
// ends, and a failure line counts the whole input.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/piped_count_test_support.h"
#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-ipc/connect_broker.h"
#include "kyt-platform/process_facts.h"
#include "test-support/eventually.h"
#include "test-support/piped_text.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using cli::test::kTerminalHold;
using cli::test::PipedCount;
using cli::test::whole_input_count;

class AttachSessionEnd : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override { start_daemon(); }

  void host(const std::string& id, const std::string& script) { ASSERT_TRUE(host_script(id, script)); }
  bool has_session(const std::string& id) {
    daemon::BrokerClient c = client();
    auto found = daemon::find_endpoint_session(c, id);
    return found && found->has_value();
  }
  // The brain under the daemon's broker, 0 when none is found.
  platform::Pid brain_pid() {
    const pid_t broker = broker_pid();
    if (broker <= 0) return 0;
    for (platform::Pid child : platform::descendant_pids(static_cast<platform::Pid>(broker))) {
      const std::string cmdline = testing::read_file("/proc/" + std::to_string(child) + "/cmdline");
      if (cmdline.find(std::string("daemon\0brain\0", 13)) != std::string::npos) return child;
    }
    return 0;
  }
  // The bytes process `pid` has read so far.
  static std::uint64_t read_bytes(pid_t pid) {
    const std::string io = testing::read_file("/proc/" + std::to_string(pid) + "/io");
    const auto at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
  }
  pid_t broker_pid() {
    std::string pid = testing::read_file(kyt.kyt_home() / "daemon.pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid.empty() ? 0 : static_cast<pid_t>(std::stol(pid));
  }
};

// A program that ends 0.3 s after it started, attached to with piped input
// at moments around its end: the subscribe of some attaches comes after
// the program ended. Each attach ends well within the reconnect window,
// with its exit code 0 (the input was written before the end) or 1 and one
// failure line.
TEST_F(AttachSessionEnd, AnAttachMadeAsTheProgramExitsAlwaysEnds) {
  if (!started_) return;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> offset_ms(200, 400);
  for (int attempt = 0; attempt < 40; ++attempt) {
    SCOPED_TRACE(fmt::format("attempt {}", attempt));
    ASSERT_NO_FATAL_FAILURE(host("X", "sleep 0.3; exit 3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms(random)));
    const auto r = kyt.run({"rc", "X"}, {}, std::string("twelve bytes"), 25s);
    ASSERT_TRUE(r.exited_with(0) || r.exited_with(1)) << r.describe();
    if (r.exited_with(1)) {
      EXPECT_TRUE(r.err.starts_with("RC_FAIL:X: ") && r.err.find('\n') == r.err.size() - 1) << r.err;
    }
    ASSERT_TRUE(testing::eventually([&] { return !has_session("X"); }));
  }
}

// A viewer stopped (SIGSTOP) while the program prints 16 MB and ends, and
// continued after the end: it hears it fell behind, finds the session
// gone, and ends as the program's end.
TEST_F(AttachSessionEnd, AViewerThatFellBehindAndComesBackAfterTheEndEnds) {
  if (!started_) return;
  const fs::path gate = kyt.root() / "gate";
  ASSERT_NO_FATAL_FAILURE(host("V", fmt::format("echo ready; while [ ! -e '{}' ]; do sleep 0.05; done; "
                                                "head -c 16000000 /dev/zero | tr '\\0' x; exit 5",
                                                gate.string())));
  cli::test::BackgroundKyt viewer(kyt, {"rc", "V", "--view"}, kyt.root() / "viewer");
  ASSERT_TRUE(viewer.wait_out("ready")) << viewer.err();
  ASSERT_EQ(::kill(viewer.pid(), SIGSTOP), 0);
  testing::write_file(gate, "");
  ASSERT_TRUE(testing::eventually([&] { return !has_session("V"); }, 120s)) << "the program did not end";
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::kill(viewer.pid(), SIGCONT), 0);
  EXPECT_EQ(viewer.wait(), 0) << viewer.err();
  const std::string out = viewer.out();
  EXPECT_NE(out.find("[session 'V' ended ("), std::string::npos) << out.substr(out.size() - std::min<std::size_t>(out.size(), 300));
  EXPECT_EQ(out.find("[detached"), std::string::npos);
}

// 32 MB piped into a slow reader (far more than the transport takes in
// while it does not read); the hosting broker is killed after a part was
// read, the daemon started again and the endpoint brought back within the
// reconnect window: the new session does not have the input, and the
// failure line counts the whole input: what the old run's session took as
// written (at least what the program read, at most that and what its input
// queue and terminal held), nothing as bytes that may still arrive (that
// run is gone), and the rest, not delivered. What it read is at least what
// the line says was written (less what its terminal held unread when it
// was killed), and at most that and what may have reached it. So also when the hosting side
// is slow to say how much it has (its brain paused while rc begins, as on a
// busy machine): rc holds its input back until it hears, and can resume.
TEST_F(AttachSessionEnd, AKilledHostingBrokerCountsTheWholeInput) {
  if (!started_) return;
  const std::string input = testing::piped_text(std::size_t{32} << 20);
  const fs::path in = kyt.root() / "in.txt";
  testing::write_file(in, input);
  for (const bool slow_host : {false, true}) {
    SCOPED_TRACE(slow_host ? "a hosting side slow to answer" : "a hosting side that answers at once");
    const std::string id = slow_host ? "KS" : "K";
    const fs::path got = kyt.root() / (id + ".got");
    const std::string reader = fmt::format(
        "stty raw -echo; echo ready; while head -c 65536 >>'{}'; do sleep 0.05; done", got.string());
    ASSERT_NO_FATAL_FAILURE(host(id, reader));
    const platform::Pid brain = slow_host ? brain_pid() : 0;
    if (slow_host) {
      ASSERT_NE(brain, 0);
      ASSERT_EQ(::kill(brain, SIGSTOP), 0);
    }
    cli::test::BackgroundKyt rc(kyt, {"rc", id}, kyt.root() / id, in);
    if (slow_host) {
      // rc read past what it holds for a resume before the hosting side
      // said anything.
      const bool past_bound = testing::eventually([&] { return read_bytes(rc.pid()) > (std::uint64_t{4} << 20); }, 30s);
      ASSERT_EQ(::kill(brain, SIGCONT), 0);
      ASSERT_TRUE(past_bound) << read_bytes(rc.pid()) << " bytes read by rc";
    }
    std::error_code ec;
    ASSERT_TRUE(testing::eventually([&] { return fs::file_size(got, ec) >= 1400000 && !ec; }, 120s)) << rc.err();
    const pid_t broker = broker_pid();
    ASSERT_GT(broker, 0);
    ASSERT_EQ(::kill(broker, SIGKILL), 0);
    // Gone, or a zombie nobody reaps yet (a test process that became a
    // subreaper is the killed broker's parent then).
    ASSERT_TRUE(testing::eventually([&] { return !platform::pid_alive(static_cast<platform::Pid>(broker)); }));
    start_daemon();
    ASSERT_NO_FATAL_FAILURE(host(id, "stty raw -echo; echo again; exec sleep 600"));
    EXPECT_EQ(rc.wait(), 1) << rc.err();
    const std::string err = rc.err();
    EXPECT_NE(err.find("refused: the session does not have the input up to where this attach resumed it: it has "
                       "none of it, and this attach resumed it at byte "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("input gap"), std::string::npos) << err;
    // The program is gone with its broker: what it read is all it ever will.
    const std::uint64_t read_by_program = fs::file_size(got);
    const PipedCount count = whole_input_count(err.substr(0, err.find('\n') + 1), input.size());
    EXPECT_LE(count.written, read_by_program + kTerminalHold) << err;
    EXPECT_GE(count.written + count.reached, read_by_program) << err;
    EXPECT_EQ(count.pending, 0u) << err;
    EXPECT_GT(count.lost, 0u) << err;
  }
}

// A line piped into rc from a pipe left open, which the program read and
// echoed, then the daemon stopped (--force): the attach fails, counting the
// line the old run took as written and none of it as bytes that may still
// arrive at a run that is gone, whether rc is interrupted in its reconnect
// window or the daemon starts again and the endpoint is hosted anew (the
// new run lacks the line, so the reconnect is refused before it joins).
TEST_F(AttachSessionEnd, AStoppedRunCountsWhatItTookAsWrittenAndNothingAsStillArriving) {
  if (!started_) return;
  for (const bool interrupted : {true, false}) {
    SCOPED_TRACE(interrupted ? "interrupted in the window" : "reconnected to a new run");
    const std::string id = interrupted ? "PI" : "P";
    ASSERT_NO_FATAL_FAILURE(host(id, "stty raw -echo; echo ready; exec cat"));
    const fs::path in = kyt.root() / (id + ".fifo");
    ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
    // Held open for writing, so rc's input never ends.
    const int pipe_end = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(pipe_end, 0);
    const std::string line = "pre line\n";
    ASSERT_EQ(::write(pipe_end, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    cli::test::BackgroundKyt rc(kyt, {"rc", id}, kyt.root() / id, in);
    ASSERT_TRUE(testing::eventually([&] { return rc.out().find("pre line") != std::string::npos; })) << rc.err();
    auto stop = kyt.run({"daemon", "stop", "--force"});
    ASSERT_TRUE(stop.exited_with(0)) << stop.describe();
    const std::uint64_t total = 9;
    if (interrupted) {
      // A second of the window passed: rc found the daemon down.
      ASSERT_TRUE(testing::eventually([&] { return rc.out().find("local daemon… 29s") != std::string::npos; }, 20s))
          << rc.out();
      ASSERT_EQ(::kill(rc.pid(), SIGINT), 0);
    }
    start_daemon();
    if (!interrupted) {
      // The new run does not have the first line: the reconnect that resumes
      // it there is refused before it joins, and nothing more is read.
      ASSERT_NO_FATAL_FAILURE(host(id, "stty raw -echo; echo again; exec sleep 600"));
    }
    EXPECT_EQ(rc.wait(), 1) << rc.err();
    ::close(pipe_end);
    const std::string err = rc.err();
    EXPECT_EQ(err.find("may still arrive"), std::string::npos) << err;
    if (!interrupted) {
      EXPECT_NE(err.find("refused: the session does not have the input"), std::string::npos) << err;
    }
    // The line was read: written, or (when the daemon stopped before it
    // said so) counted as may have reached it.
    EXPECT_NE(err.find(fmt::format("of the first {} bytes", total)), std::string::npos) << err;
    const PipedCount count = whole_input_count(err, total);
    EXPECT_EQ(count.written + count.reached, 9u) << err;
    EXPECT_EQ(count.lost, 0u) << err;
  }
}

// rc with piped input interrupted (SIGINT, SIGTERM) while the program reads
// slowly: all of a small input sent, or a large one cut short. Either way
// it fails with one line that counts the whole input, the bytes sent
// among them as bytes that may still arrive, and they do once the program
// reads on: nobody has to send the input again to learn what went in.
TEST_F(AttachSessionEnd, AnInterruptedPipeSaysWhatWasSentAndMayStillArrive) {
  if (!started_) return;
  struct Case {
    int signal;
    std::size_t size;
  };
  const Case cases[] = {{SIGINT, 4000000}, {SIGTERM, std::size_t{24} << 20}};
  for (const Case& c : cases) {
    const std::string id = fmt::format("I{}", c.signal);
    SCOPED_TRACE(id);
    const fs::path got = kyt.root() / (id + ".got");
    const fs::path gate = kyt.root() / (id + ".gate");
    ASSERT_NO_FATAL_FAILURE(host(id, fmt::format("stty raw -echo; echo ready; while [ ! -e '{1}' ]; do head -c 65536 "
                                                 ">>'{0}'; sleep 0.05; done; exec cat >>'{0}'",
                                                 got.string(), gate.string())));
    const std::string input = testing::piped_text(c.size);
    const fs::path in = kyt.root() / (id + ".in");
    testing::write_file(in, input);
    cli::test::BackgroundKyt rc(kyt, {"rc", id}, kyt.root() / id, in);
    std::error_code ec;
    ASSERT_TRUE(testing::eventually([&] { return fs::file_size(got, ec) >= 300000 && !ec; }, 60s)) << rc.err();
    ASSERT_EQ(::kill(rc.pid(), c.signal), 0);
    EXPECT_EQ(rc.wait(), 1) << rc.out().substr(0, 300);
    const std::string err = rc.err();
    EXPECT_TRUE(err.starts_with(fmt::format("RC_FAIL:{}: piped input: interrupted before ", id)) &&
                err.find('\n') == err.size() - 1)
        << err;
    const PipedCount count = whole_input_count(err, input.size());
    EXPECT_GT(count.pending, 0u) << err;
    testing::write_file(gate, "");
    ASSERT_TRUE(testing::eventually([&] { return fs::file_size(got, ec) >= count.written + count.pending && !ec; }))
        << fs::file_size(got, ec) << " bytes arrived; " << err;
    EXPECT_TRUE(testing::read_file(got) == input.substr(0, count.written + count.pending))
        << "other bytes arrived than the count says were written and sent";
  }
}

}  // namespace
}  // namespace kyt
