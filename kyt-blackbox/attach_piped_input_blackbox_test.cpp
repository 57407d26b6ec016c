// Piped input far beyond what an attach holds, into a program that reads it
// only after a while and then slowly: the real `kyt rc` against a real
// daemon holds its standard input back while the program does not read, so
// all of it arrives, in order, and rc exits 0 once all of it was written to
// the program; a program that ends first is a failure that counts what was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/eventually.h"
#include "test-support/piped_text.h"
#include "test-support/test_watchdog.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::piped_text;
using namespace std::chrono_literals;

// What the count of a failure line after the program's end says was
// written to the program; the count is of the whole input (of the bytes
// read from a pipe not read to its end), and the rest of it was not
// delivered.
std::uint64_t written_of_whole(const std::string& count, std::uint64_t size) {
  std::uint64_t written = 0, total = 0, lost = 0;
  const bool first = count.find(" of the first ") != std::string::npos;
  const char* form = first ? "%lu of the first %lu bytes of piped input were written to the program and %lu were not "
                             "delivered, nor the rest of the input, which was not read"
                           : "%lu of the %lu bytes of piped input were written to the program and %lu were not "
                             "delivered";
  EXPECT_EQ(std::sscanf(count.c_str(), form, &written, &total, &lost), 3) << count;
  if (first) {
    EXPECT_LE(total, size) << count;
  } else {
    EXPECT_EQ(total, size) << count;
  }
  EXPECT_EQ(written + lost, total) << count;
  return written;
}

class PipedInput : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override { start_daemon(); }

  // Hosts `script` (sh) for endpoint `id`.
  void host(const std::string& id, const std::string& script) { ASSERT_TRUE(host_script(id, script)); }
};

// 48 MB, six times what the attach once held before it refused, into a
// program that sleeps longer than the broker's bound on a network write
// before it reads.
TEST_F(PipedInput, ManyMegabytesReachAProgramThatReadsLateWholeAndInOrder) {
  if (!started_) return;
  const fs::path got = kyt.root() / "got.txt";
  host("P", "stty raw -echo; echo ready; sleep 20; exec cat >'" + got.string() + "'");
  const std::string input = piped_text(std::size_t{48} << 20);
  auto r = kyt.run({"rc", "P"}, {}, input, testing::test_bound() - 30s);
  EXPECT_TRUE(r.exited_with(0)) << r.describe().substr(0, 2000);
  EXPECT_TRUE(r.out.ends_with("\r\n[detached — 'P' still running]\n")) << r.out.substr(0, 2000);
  // rc ended once all of it was written to the program's terminal; the
  // program reads the rest from there.
  std::error_code ec;
  EXPECT_TRUE(testing::eventually([&] { return fs::file_size(got, ec) >= input.size() && !ec; }, 60s))
      << fs::file_size(got, ec) << " of " << input.size() << " bytes";
  EXPECT_TRUE(testing::read_file(got) == input) << "the program read other bytes than were piped";
}

// A program that ends after a part of the input: rc fails with one line
// counting what went in, and that count takes in every byte the program
// read (an input record in flight when it ended counts too).
TEST_F(PipedInput, AProgramEndingEarlyIsAFailureThatCountsEveryByteItRead) {
  if (!started_) return;
  const fs::path got = kyt.root() / "got.txt";
  host("Q", "stty raw -echo; echo ready; exec head -c 3000000 >'" + got.string() + "'");
  const std::string input = piped_text(std::size_t{20} << 20);
  auto r = kyt.run({"rc", "Q"}, {}, input, testing::test_bound() - 30s);
  EXPECT_TRUE(r.exited_with(1)) << r.describe().substr(0, 2000);
  const std::string head =
      "RC_FAIL:Q: attach to 'Q' refused: the program ended (exit code 0) before it was written all of its input — ";
  ASSERT_TRUE(r.err.starts_with(head)) << r.err;
  const std::uint64_t delivered = written_of_whole(r.err.substr(head.size()), input.size());
  EXPECT_EQ(testing::read_file(got), input.substr(0, 3000000));
  EXPECT_GE(delivered, 3000000u) << r.err;
  // Counted as written to the program: what its terminal held unread is far
  // below the session's queue.
  EXPECT_LE(delivered, 3000000u + (128u << 10)) << r.err;
}

// A program that ends with its own code after a tenth of the input, while
// all of the input fits the session's queue: never a detach, always the
// failure, counting what was written to the program.
TEST_F(PipedInput, AProgramEndingBeforeItWasWrittenAllOfItsInputIsAFailureEveryTime) {
  if (!started_) return;
  const fs::path got = kyt.root() / "got.txt";
  host("E", "stty raw -echo; echo ready; head -c 100000 >'" + got.string() + "'; exit 3");
  const std::string input = piped_text(1000000);
  auto r = kyt.run({"rc", "E"}, {}, input, testing::test_bound() - 30s);
  EXPECT_TRUE(r.exited_with(1)) << r.describe().substr(0, 2000);
  const std::string head =
      "RC_FAIL:E: attach to 'E' refused: the program ended (exit code 3) before it was written all of its input — ";
  ASSERT_TRUE(r.err.starts_with(head)) << r.err;
  const std::uint64_t written = written_of_whole(r.err.substr(head.size()), input.size());
  EXPECT_GE(written, 100000u) << r.err;
  EXPECT_LE(written, 100000u + (128u << 10)) << r.err;
  EXPECT_EQ(testing::read_file(got), input.substr(0, 100000));
}

// A pipe that has given nothing yet when the program exits, or when rc is
// interrupted (attached, or during the reconnect after its broker was
// killed): a failure all the same, whose line ends with the count of the
// input (none of it read).
TEST_F(PipedInput, NothingReadYetIsAFailureWithItsCount) {
  if (!started_) return;
  const std::string none =
      "0 of the first 0 bytes of piped input were written to the program and 0 were not delivered, nor the rest of "
      "the input, which was not read\n";
  enum class Then { Exit, Interrupt, KillBrokerThenInterrupt };
  struct Case {
    std::string id;
    Then then;  // the program exits (code 5), or rc gets SIGINT
    std::string head;
  };
  const std::vector<Case> cases = {
      {"Z", Then::Exit, "RC_FAIL:Z: attach to 'Z' refused: the program ended (exit code 5) before it was written all of "
                        "its input \u2014 "},
      {"Y", Then::Interrupt, "RC_FAIL:Y: piped input: interrupted before all of it was sent \u2014 "},
      {"W", Then::KillBrokerThenInterrupt,
       "RC_FAIL:W: piped input: interrupted during the reconnect, before the hosting side confirmed it \u2014 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path gate = kyt.root() / (c.id + ".gate");
    host(c.id, fmt::format("stty raw -echo; echo ready; while [ ! -e '{}' ]; do sleep 0.05; done; exit 5",
                           gate.string()));
    // A pipe whose writer stays open and writes nothing.
    const fs::path fifo = kyt.root() / (c.id + ".fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    cli::test::BackgroundKyt rc(kyt, {"rc", c.id}, kyt.root() / c.id, fifo);
    ASSERT_TRUE(rc.wait_out("ready")) << rc.err();
    if (c.then == Then::KillBrokerThenInterrupt) {
      const std::string text = testing::read_file(kyt.kyt_home() / "daemon.pid");
      const pid_t broker = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
      ASSERT_GT(broker, 0);
      ASSERT_EQ(::kill(broker, SIGKILL), 0);
      // Gone, or a zombie that nobody reaps yet.
      ASSERT_TRUE(testing::eventually([&] { return !platform::pid_alive(static_cast<platform::Pid>(broker)); }));
    }
    if (c.then == Then::Exit) {
      testing::write_file(gate, "");
    } else {
      ASSERT_EQ(::kill(rc.pid(), SIGINT), 0);
    }
    EXPECT_EQ(rc.wait(), 1) << rc.err();
    // An interrupt that comes before rc saw its connection drop is one
    // before all of the input was sent: a failure with the count as well.
    const std::string before = fmt::format("RC_FAIL:{}: piped input: interrupted before all of it was sent \u2014 ", c.id);
    if (c.then != Then::KillBrokerThenInterrupt || rc.err() != before + none) {
      EXPECT_EQ(rc.err(), c.head + none);
    }
    ::close(writer);
    testing::write_file(gate, "");
  }
}

// Piped input is data, never keys: random bytes, Ctrl-B among them (with
// "d", doubled, and as the very last byte), reach the program exactly as
// they were piped, and rc detaches once all of them went in.
TEST_F(PipedInput, BinaryInputWithCtrlBReachesTheProgramByteForByte) {
  if (!started_) return;
  const fs::path ready = kyt.root() / "bin-ready";
  const fs::path got = kyt.root() / "got.bin";
  host("B", "stty raw -echo -iexten; : >'" + ready.string() + "'; exec cat >'" + got.string() + "'");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(ready); }));
  std::mt19937 random(91);
  std::string input(std::size_t{1} << 20, '\0');
  for (char& c : input) c = static_cast<char>(random() & 0xff);
  input += "A\x02" "dB\x02\x02" "C\x02";
  auto r = kyt.run({"rc", "B"}, {}, input, testing::test_bound() - 30s);
  EXPECT_TRUE(r.exited_with(0)) << r.describe().substr(0, 2000);
  EXPECT_TRUE(r.out.ends_with("\r\n[detached — 'B' still running]\n")) << r.out.substr(0, 2000);
  std::error_code ec;
  EXPECT_TRUE(testing::eventually([&] { return fs::file_size(got, ec) >= input.size() && !ec; }))
      << fs::file_size(got, ec) << " of " << input.size() << " bytes";
  EXPECT_TRUE(testing::read_file(got) == input) << "the program read other bytes than were piped";
}

}  // namespace
}  // namespace kyt
