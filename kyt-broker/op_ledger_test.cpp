// The operation ledger over real journal files: reading old and new line
// forms, refusing unreadable journals, the exact lines it appends, and how
// keys survive a re-open.
#include "kyt-broker/op_ledger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "test-support/temp_dir.h"

namespace kyt::daemon {

void PrintTo(const OpKey& key, std::ostream* os) {
  *os << "(" << key.session_id << ", " << key.op_id << ", " << minter_text(key.minter) << ", "
      << (key.kind == OpKind::Unqualified ? "-" : op_kind_text(key.kind)) << ")";
}

namespace {

using proto::Minter;
using kyt::testing::read_file;
using kyt::testing::TempDir;

OpKey k(std::uint64_t session, std::uint64_t op, Minter minter, OpKind kind = OpKind::Unqualified) {
  return {session, op, minter, kind};
}

TEST(EffectsLog, LoadsOldAndNewLineForms) {
  struct Case {
    std::string text;
    OpKeySet applied;
    OpKeySet in_flight;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      // A DONE moves its key out of flight; a PENDING after it changes nothing.
      {"DONE 0 cli 17\nPENDING 0 cli 17 net-dial\n", {k(0, 17, Minter::Cli)}, {}},
      {"PENDING 0 pump 5 net-send\n", {}, {k(0, 5, Minter::Pump)}},
      // Two-number forms read as legacy; unknown minters and words are skipped;
      // fields past the kind are ignored.
      {"DONE 3 9\nDONE 0 robot 9\nHELLO 1 2\nPENDING 0 cli 4 net-dial extra more\n",
       {k(3, 9, Minter::Legacy)},
       {k(0, 4, Minter::Cli, OpKind::NetDial)}},
      // Bad numbers, missing fields and blank lines are skipped; CRLF, runs of
      // white space, a leading "+" and a last line without LF are read.
      {"DONE 0 cli 18446744073709551616\nDONE x cli 1\nDONE 0 cli\nDONE\n\n  \r\n"
       "DONE\t0  wake +7\r\nPENDING 0 rc 8 net-dial",
       {k(0, 7, Minter::Wake)},
       {k(0, 8, Minter::Rc, OpKind::NetDial)}},
      // Kind-qualified lines keep a stream-open and a stream-send of one op_id apart.
      {"PENDING 0 cli 17 net-stream-open\nDONE 0 cli 17 net-stream-open\nPENDING 0 cli 17 net-stream-send\n",
       {k(0, 17, Minter::Cli, OpKind::NetStreamOpen)},
       {k(0, 17, Minter::Cli, OpKind::NetStreamSend)}},
      // An older DONE without a kind settles the qualified PENDING before it.
      {"PENDING 0 cli 3 net-dial\nDONE 0 cli 3\nPENDING 0 cli 3 net-stream-send\n", {k(0, 3, Minter::Cli)}, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto loaded = load_effects_log(dir.write("daemon-effects.log", c.text));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->first, c.applied);
    EXPECT_EQ(loaded->second, c.in_flight);
  }
}

TEST(EffectsLog, MissingIsEmptyUnreadableFails) {
  TempDir dir;
  for (const auto& path : {dir / "daemon-effects.log", dir / "no-folder" / "daemon-effects.log"}) {
    auto loaded = load_effects_log(path);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->first.empty() && loaded->second.empty());
  }
  // A line that is not UTF-8 stops the load, and the ledger does not open.
  auto bad = dir.write("bad/daemon-effects.log", "DONE 0 cli 1\nDONE 0 cli \xff\n");
  auto loaded = load_effects_log(bad);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("valid UTF-8"), std::string::npos);
  EXPECT_FALSE(OpLedger::open(bad));
  // A folder in the journal's place is a read error, not an empty ledger.
  std::filesystem::create_directories(dir / "dir" / "daemon-effects.log");
  EXPECT_FALSE(load_effects_log(dir / "dir" / "daemon-effects.log"));
}

// A journal grown past what a start reads: a sparse file of 2 GB with lines
// at its end (one cut by where the read begins) loads its last lines at
// once, an endless line is skipped without being kept, and the ledger writes
// the journal again holding what it loaded.
TEST(EffectsLog, AHugeJournalIsReadFromItsEndAndWrittenSmall) {
  TempDir dir;
  const auto path = dir / "daemon-effects.log";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const off_t hole = off_t{2} << 30;
    ASSERT_EQ(::ftruncate(fd, hole), 0);
    // The last kEffectsLogReadBytes begin at "DONE 0 cli 99", inside a line
    // that began before them: that line is not read.
    const std::string straddling = std::string(10, 'x') + "DONE 0 cli 99\n";
    const std::string tail = "DONE 0 cli 5\nPENDING 0 pump 6 net-dial\n";
    const std::string filler(kEffectsLogReadBytes + 10 - straddling.size() - tail.size(), '\n');
    const std::string text = straddling + filler + tail;
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), hole), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  auto loaded = load_effects_log(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->first, OpKeySet{k(0, 5, Minter::Cli)});
  EXPECT_EQ(loaded->second, OpKeySet{k(0, 6, Minter::Pump, OpKind::NetDial)});

  auto ledger = OpLedger::open(path);
  ASSERT_TRUE(ledger) << ledger.error().message();
  EXPECT_EQ(read_file(path), "DONE 0 cli 5\nPENDING 0 pump 6 net-dial\n");
  EXPECT_TRUE((*ledger)->is_applied(k(0, 5, Minter::Cli)));

  const auto endless =
      dir.write("endless/daemon-effects.log",
                "DONE 0 cli 1\n" + std::string(3 * kEffectsLineBytes, 'x') + " DONE 0 cli 2\nDONE 0 cli 3");
  loaded = load_effects_log(endless);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->first, (OpKeySet{k(0, 1, Minter::Cli), k(0, 3, Minter::Cli)}));
}

TEST(OpLedger, JournalsLinesAndReplaysAfterReopen) {
  TempDir dir;
  const auto path = dir / "home" / "daemon-effects.log";
  {
    auto ledger = OpLedger::open(path);
    ASSERT_TRUE(ledger) << ledger.error().message();
    const auto dial = k(0, 17, Minter::Cli, OpKind::NetDial);
    ASSERT_EQ((*ledger)->begin_journaled(dial), OpLedger::Begin::Begun);
    EXPECT_EQ((*ledger)->in_flight(), OpKeySet{dial});
    ASSERT_TRUE((*ledger)->finish_journaled(dial));
    EXPECT_EQ((*ledger)->begin_journaled(dial), OpLedger::Begin::Replay);
    // The same op_id for another kind or another minter is a new operation.
    const auto open = k(0, 17, Minter::Cli, OpKind::NetStreamOpen);
    EXPECT_EQ((*ledger)->begin_journaled(open), OpLedger::Begin::Begun);
    EXPECT_EQ((*ledger)->begin_journaled(k(0, 17, Minter::Pump, OpKind::NetDial)), OpLedger::Begin::Begun);
    // Input keys are kept in memory only.
    EXPECT_TRUE((*ledger)->try_begin_input(k(4, 1, Minter::Rc)));
    (*ledger)->finish_input(k(4, 1, Minter::Rc));
    EXPECT_FALSE((*ledger)->try_begin_input(k(4, 1, Minter::Rc)));
  }
  EXPECT_EQ(read_file(path),
            "PENDING 0 cli 17 net-dial\nDONE 0 cli 17 net-dial\nPENDING 0 cli 17 net-stream-open\n"
            "PENDING 0 pump 17 net-dial\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = OpLedger::open(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->is_applied(k(0, 17, Minter::Cli, OpKind::NetDial)));
  EXPECT_FALSE((*again)->is_applied(k(0, 17, Minter::Cli, OpKind::NetStreamOpen)));
  EXPECT_FALSE((*again)->is_applied(k(4, 1, Minter::Rc)));
  EXPECT_EQ((*again)->in_flight().size(), 2u);
}

TEST(OpLedger, OlderUnqualifiedDoneCoversEveryKind) {
  TempDir dir;
  auto ledger = OpLedger::open(dir.write("daemon-effects.log", "DONE 0 cli 5\nDONE 0 9\n"));
  ASSERT_TRUE(ledger);
  for (auto kind : {OpKind::NetDial, OpKind::NetStreamOpen, OpKind::NetStreamSend}) {
    EXPECT_EQ((*ledger)->begin_journaled(k(0, 5, Minter::Cli, kind)), OpLedger::Begin::Replay);
    EXPECT_EQ((*ledger)->begin_journaled(k(0, 9, Minter::Legacy, kind)), OpLedger::Begin::Replay);
  }
  EXPECT_EQ((*ledger)->begin_journaled(k(0, 5, Minter::Pump, OpKind::NetDial)), OpLedger::Begin::Begun);
}

// Caps this process's file size for the scope, so appends fail (or stop
// part-way) like a full disk.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit capped = saved_;
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(OpLedger, FailedAppendChangesNothingAndTornLineIsFenced) {
  TempDir dir;
  const auto path = dir / "daemon-effects.log";
  auto ledger = OpLedger::open(path);
  ASSERT_TRUE(ledger);
  const auto a = k(0, 1, Minter::Cli, OpKind::NetDial);
  {
    FileSizeCap cap(5);  // "PENDI" fits, the rest does not
    auto begun = (*ledger)->begin_journaled(a);
    ASSERT_FALSE(begun);
    EXPECT_NE(begun.error().message().find("File too large"), std::string::npos);
  }
  EXPECT_TRUE((*ledger)->in_flight().empty());
  const auto b = k(0, 2, Minter::Cli, OpKind::NetStreamSend);
  ASSERT_EQ((*ledger)->begin_journaled(b), OpLedger::Begin::Begun);
  ASSERT_TRUE((*ledger)->finish_journaled(b));
  EXPECT_EQ(read_file(path), "PENDI\nPENDING 0 cli 2 net-stream-send\nDONE 0 cli 2 net-stream-send\n");
  auto loaded = load_effects_log(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first, OpKeySet{b});
}

}  // namespace
}  // namespace kyt::daemon
