// Piped input into a remote `kyt rc` between two paired machines: a program
// hosted on A that reads only after a while gets all of what was piped into
// `kyt rc e1@alpha` on B, in order; the transport holds B's rc back
// meanwhile, and rc exits 0 once the input went in. A's link cut while the
// input is on its way and put back within the reconnect window loses none
// of it; cut for good after rc sent all of it, it is one failure line that
// counts what the session had, and exit 1.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "e2e/paired_homes_test_support.h"
#include "kyt-blackbox/piped_count_test_support.h"
#include "test-support/piped_text.h"
#include "test-support/test_watchdog.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::piped_text;
using testing::eventually;
using testing::PairedHomes;
using namespace std::chrono_literals;

// Hosts on the first node the endpoint e1 of an adapter whose program says
// "ready e1", reads nothing for `wait` (longer than the broker's bound on a
// network write), then keeps what it reads in `got`; returns once the
// second node lists e1.
void host_late_reader(PairedHomes& nodes, const fs::path& got, std::chrono::seconds wait) {
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const fs::path dir = a.env.root() / "late";
  fs::create_directories(dir);
  testing::write_file(dir / "manifest.toml",
                      "[adapter]\nname = \"late\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                      "min_kyt_core_version = \"0.1\"\n\n[session.self]\ncommand = \"host.sh {id}\"\n");
  testing::write_file(dir / "host.sh",
                      fmt::format("#!/bin/sh\nstty raw -echo\necho \"ready $1\"\nsleep {}\nexec cat >'{}'\n",
                                  wait.count(), got.string()));
  fs::permissions(dir / "host.sh", fs::perms::owner_all, fs::perm_options::add);
  auto added = a.run({"adapter", "add", dir.string()});
  ASSERT_TRUE(added.exited_with(0)) << added.describe();
  ASSERT_NO_FATAL_FAILURE(testing::run_listed_on(nodes, a, b, "late", "e1"));
}

// The program kept every byte of `input` in `got`, in order (it may still
// be reading).
void expect_whole_input(const fs::path& got, const std::string& input) {
  std::error_code ec;
  EXPECT_TRUE(eventually([&] { return fs::file_size(got, ec) >= input.size() && !ec; }, 60s))
      << fs::file_size(got, ec) << " of " << input.size() << " bytes";
  const std::string kept = testing::read_file(got);
  const auto differ = std::mismatch(kept.begin(), kept.end(), input.begin(), input.end());
  EXPECT_TRUE(kept == input) << "the program read other bytes than were piped, from byte "
                             << (differ.first - kept.begin()) << " of " << kept.size();
}

// `kyt rc <address>` run from `home` on a thread of its own, standard input
// from the file `in`, its output and errors together in `log` as they come,
// so the test can watch it while it runs.
class BackgroundRc {
 public:
  BackgroundRc(const testing::DaemonHome& home, const std::string& address, const fs::path& in, fs::path log,
               std::chrono::milliseconds bound)
      : log_(std::move(log)), pid_file_(log_.string() + ".pid") {
    testing::ProcessOptions options;
    options.env = testing::apply_env(testing::clean_env(), home.env.overrides());
    options.env.push_back("COMPUTERNAME=" + home.computer);
    options.timeout = bound;
    const std::vector<std::string> argv{"/bin/sh", "-c", "echo $$ >\"$4\"; exec \"$0\" rc \"$1\" <\"$2\" >\"$3\" 2>&1",
                                        testing::kyt_binary().string(), address,           in.string(),
                                        log_.string(),                  pid_file_.string()};
    thread_ = std::thread([this, argv, options] { result_ = testing::run_process(argv, options); });
  }
  ~BackgroundRc() { finish(); }
  BackgroundRc(const BackgroundRc&) = delete;
  BackgroundRc& operator=(const BackgroundRc&) = delete;

  std::string log() const { return testing::read_file(log_); }
  bool wait_for(std::string_view text, std::chrono::milliseconds limit) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  // Where rc stands in its standard input (a file), while it runs.
  std::optional<std::uint64_t> input_read() const {
    const std::string pid = testing::read_file(pid_file_);
    if (pid.empty() || pid.back() != '\n') return std::nullopt;
    const std::string info = testing::read_file("/proc/" + pid.substr(0, pid.size() - 1) + "/fdinfo/0");
    if (!info.starts_with("pos:")) return std::nullopt;
    return std::strtoull(info.c_str() + 4, nullptr, 10);
  }
  // Waits for rc to end; how it ended.
  const testing::ProcessResult& finish() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  fs::path log_;
  fs::path pid_file_;
  std::thread thread_;
  testing::ProcessResult result_;
};

TEST(RemotePipedInput, ManyMegabytesReachARemoteProgramThatReadsLateWholeAndInOrder) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "p");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const fs::path got = a.env.root() / "got.txt";
  ASSERT_NO_FATAL_FAILURE(host_late_reader(nodes, got, 20s));

  // Three times what an attach once held before it refused.
  const std::string input = piped_text(std::size_t{24} << 20);
  auto r = b.env.run({"rc", "e1@alpha"}, {{"COMPUTERNAME", b.computer}}, input, testing::test_bound() - 60s);
  EXPECT_TRUE(r.exited_with(0)) << r.describe().substr(0, 2000) << nodes.logs();
  EXPECT_TRUE(r.out.ends_with("\r\n[detached — 'e1@alpha' still running]\n")) << r.out.substr(0, 2000);
  expect_whole_input(got, input);
}

// A's link cut while megabytes of input are on their way to its program,
// which has not begun to read, and put back once rc shows its reconnect
// window: rc carries on where the session has the input, and the program
// gets every byte, in order.
TEST(RemotePipedInput, ALinkCutAndHealedWithinTheWindowLosesNoneOfTheInput) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "q");
  if (!nodes.namespaced()) GTEST_SKIP() << "a link can be cut only between network namespaces";
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const fs::path got = a.env.root() / "got.txt";
  ASSERT_NO_FATAL_FAILURE(host_late_reader(nodes, got, 20s));

  const std::string input = piped_text(std::size_t{16} << 20);
  const fs::path in = b.env.root() / "in.txt";
  testing::write_file(in, input);
  const auto started = std::chrono::steady_clock::now();
  BackgroundRc rc(b, "e1@alpha", in, b.env.root() / "rc.log", testing::test_bound() - 60s);
  // The program's first line came, so the attach is up and its input flows.
  ASSERT_TRUE(rc.wait_for("ready e1", 60s)) << rc.log() << nodes.logs();
  ASSERT_TRUE(nodes.cut(0));
  const bool noticed = rc.wait_for("Reconnecting to alpha… ", 90s);
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  const double noticed_at = seconds();
  ASSERT_TRUE(nodes.heal(0));
  ASSERT_TRUE(noticed) << rc.log().substr(0, 2000) << nodes.logs();

  const testing::ProcessResult& r = rc.finish();
  const std::string log = rc.log();
  std::cerr << fmt::format("E2E: the cut was noticed {:.1f} s and rc ended {:.1f} s after it started\n", noticed_at,
                           seconds());
  EXPECT_TRUE(r.exited_with(0)) << r.describe() << log.substr(log.size() > 2000 ? log.size() - 2000 : 0)
                                << nodes.logs();
  EXPECT_TRUE(log.ends_with("\r\n[detached — 'e1@alpha' still running]\n"))
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  expect_whole_input(got, input);
}

// A's link cut after rc sent all of its input, while the program has read
// none of it, and left cut past the reconnect window: the stream that died
// is no confirmation of the input, so rc ends with one failure line that
// counts the whole input, and exit 1.
TEST(RemotePipedInput, ALinkCutForGoodAfterAllInputWasSentIsOneFailureNotADetach) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "r");
  if (!nodes.namespaced()) GTEST_SKIP() << "a link can be cut only between network namespaces";
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const fs::path got = a.env.root() / "got.txt";
  ASSERT_NO_FATAL_FAILURE(host_late_reader(nodes, got, 600s));

  // Less than the transport and the session take in while the program
  // does not read, so that rc sends all of it.
  const std::string input = piped_text(2'000'000);
  const fs::path in = b.env.root() / "in.txt";
  testing::write_file(in, input);
  BackgroundRc rc(b, "e1@alpha", in, b.env.root() / "rc.log", testing::test_bound() - 60s);
  ASSERT_TRUE(rc.wait_for("ready e1", 60s)) << rc.log() << nodes.logs();
  // rc read all of its input (its last bytes go out long before the lost
  // connection is noticed).
  ASSERT_TRUE(eventually([&] { return rc.input_read() == input.size(); }, 60s))
      << rc.input_read().value_or(0) << " of " << input.size() << " bytes read\n" << rc.log() << nodes.logs();
  ASSERT_TRUE(nodes.cut(0));
  const testing::ProcessResult& r = rc.finish();
  (void)nodes.heal(0);
  const std::string log = rc.log();
  EXPECT_TRUE(r.exited_with(1)) << r.describe() << log << nodes.logs();
  EXPECT_EQ(log.find("[detached"), std::string::npos) << log;
  // The loss is noticed only at the transport's idle timeout: the line
  // says how long alpha had been silent by then.
  std::smatch said;
  ASSERT_TRUE(std::regex_search(log, said,
                                std::regex("\nRC_FAIL:e1@alpha: the connection was severed \\(nothing had come from "
                                           "alpha for [0-9]+s\\) and reconnecting to 'e1@alpha' didn't succeed "
                                           "within 30s — ")))
      << log;
  const std::string head = said.str();
  const auto at = static_cast<std::size_t>(said.position());
  EXPECT_EQ(log.find("RC_FAIL", at + head.size()), std::string::npos) << log;
  const std::string line = log.substr(at + 1);
  EXPECT_TRUE(line.ends_with("\n") && line.find('\n') == line.size() - 1) << line;
  // It counts the whole input: the program read none of it (its terminal
  // took a little), and all of it was sent, so the rest may still arrive.
  const auto counted = line.rfind(" — ", line.find(" bytes of piped input "));
  ASSERT_NE(counted, std::string::npos) << line;
  std::uint64_t written = 0, total = 0, pending = 0;
  ASSERT_EQ(std::sscanf(line.c_str() + counted + std::string_view(" — ").size(),
                        "%lu of the %lu bytes of piped input were written to the program, %lu were sent and may still "
                        "arrive, and 0 were not delivered\n",
                        &written, &total, &pending),
            3)
      << line;
  EXPECT_EQ(total, input.size()) << line;
  EXPECT_EQ(written + pending, input.size()) << line;
  EXPECT_LT(written, std::uint64_t{1} << 20) << line;
}

// A line piped into `kyt rc ep1@alpha` on B from a pipe left open, which
// the program on A read and echoed; A stops (--force) and starts, its
// endpoint's program comes back anew, which lacks the line: rc's
// reconnect is refused, counting the line the old run took as written and
// nothing as bytes that may still arrive at a run that is gone, every round.
TEST(RemotePipedInput, ARunStoppedAndStartedCountsWhatItTookAsWritten) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "w");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(testing::add_catter_adapter(a));
  ASSERT_NO_FATAL_FAILURE(testing::run_listed_on(nodes, a, b, "catter", "ep1"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path in = b.env.root() / ("in" + std::to_string(round) + ".fifo");
    ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
    // Held open for writing, so rc's input never ends.
    const int pipe_end = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(pipe_end, 0);
    const std::string line = "pre line\n";
    ASSERT_EQ(::write(pipe_end, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    BackgroundRc rc(b, "ep1@alpha", in, b.env.root() / ("rc" + std::to_string(round) + ".log"), 150s);
    ASSERT_TRUE(rc.wait_for("pre line", 60s)) << rc.log() << nodes.logs();
    auto stop = a.run({"daemon", "stop", "--force"});
    ASSERT_TRUE(stop.exited_with(0)) << stop.describe();
    // The new run lacks the line: the reconnect that resumes it there is
    // refused before it joins.
    ASSERT_NO_FATAL_FAILURE(nodes.start(0));
    const testing::ProcessResult& r = rc.finish();
    ::close(pipe_end);
    const std::string log = rc.log();
    EXPECT_TRUE(r.exited_with(1)) << r.describe() << log;
    EXPECT_NE(log.find("refused: the session does not have the input"), std::string::npos) << log;
    EXPECT_EQ(log.find("may still arrive"), std::string::npos) << log;
    // The line was read: written, or (when A stopped before it said so)
    // counted as may have reached it.
    EXPECT_NE(log.find(" of the first 9 bytes of piped input"), std::string::npos) << log;
    const cli::test::PipedCount count = cli::test::whole_input_count(log, 9);
    EXPECT_EQ(count.written + count.reached, 9u) << log;
    EXPECT_EQ(count.lost, 0u) << log;
  }
}

}  // namespace
}  // namespace kyt
