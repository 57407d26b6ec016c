// Several processes working on one spool or one counter file at the same
// time: no message may be handed out twice and no value minted twice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "kyt-store/epoch_counter.h"
#include "kyt-store/spool.h"
#include "kyt-store/worker_ids.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

constexpr int kProcesses = 4;

// Runs `work(i, out)` in kProcesses child processes that all start at once
// (released together through a pipe); each child writes its results, one
// per line, to its own file. Returns every line of every child.
std::vector<std::string> run_in_children(const fs::path& dir,
                                         const std::function<void(int, std::ostream&)>& work) {
  // Nothing is written to this pipe. A child's read returns only at end of file, which needs every
  // copy of the write end closed, so each child closes its own before reading and the parent
  // closes the last one after all the forks.
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t kid = ::fork();
    if (kid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
      std::ofstream out(dir / ("child-" + std::to_string(i)));
      work(i, out);
      // Closed by hand because _exit runs no destructors, neither for this stream nor for objects
      // inherited from the parent. A failed write or close leaves the stream bad and becomes exit
      // code 1.
      out.close();
      ::_exit(out ? 0 : 1);
    }
    kids.push_back(kid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // Waiting for every child first means the result files are complete when they are read below.
  for (pid_t kid : kids) {
    int status = 0;
    EXPECT_EQ(::waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> lines;
  // Lines come back grouped by child, not in the order of the takes, so callers can compare counts
  // and sets but not sequence.
  for (int i = 0; i < kProcesses; ++i) {
    std::ifstream in(dir / ("child-" + std::to_string(i)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

TEST(ConcurrentProcesses, TakersNeverReceiveOneMessageTwice) {
  testing::TempDir tmp{"kyt-takers-"};
  const fs::path spool = tmp / "ulkery" / "scout";
  constexpr int kMessages = 240;
  {
    // The block ends db's life before the forks, so no child inherits an open database handle.
    auto db = open_spool(spool);
    ASSERT_TRUE(db && db->exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < kMessages; ++i)
      ASSERT_TRUE(Spool::insert(*db, "sender", "m" + std::to_string(i), "default", "any", false));
    ASSERT_TRUE(db->exec("COMMIT"));
  }

  auto lines = run_in_children(tmp.path(), [&](int child, std::ostream& out) {
    const auto stamp = TakerStamp::now(TakeLeg::HookPoll, std::nullopt, static_cast<std::uint32_t>(::getpid()));
    // Each child mixes the single and the list takes.
    for (int round = 0; round < 1000; ++round) {
      std::vector<std::string> got;
      // Adding the child's number makes neighbours use different calls in the same round: in round
      // 0, children 0 and 3 take one message, child 1 takes the list and child 2 the locked list.
      if ((round + child) % 3 == 0) {
        auto m = Spool::take_first(spool, stamp);
        if (!m) { out << "ERROR " << m.error().message() << "\n"; continue; }
        if (*m) got.push_back((*m)->body);
      } else if ((round + child) % 3 == 1) {
        auto list = Spool::take_pending(spool, stamp);
        if (!list) { out << "ERROR " << list.error().message() << "\n"; continue; }
        for (auto& m : *list) got.push_back(m.body);
      } else {
        auto rows = Spool::take_pending_locked(spool, true, stamp);
        if (!rows) { out << "ERROR " << rows.error().message() << "\n"; continue; }
        for (auto& r : *rows) got.push_back(r.body);
      }
      for (auto& b : got) out << b << "\n";
      out.flush();
      // A child stops once nothing is pending. A failed count only leads to another round, and the
      // limit of 1000 rounds keeps a stuck spool from hanging the test.
      auto left = Spool::pending_count(spool);
      if (left && *left == 0) break;
    }
  });

  std::map<std::string, int> times;
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("ERROR", 0), std::string::npos) << l;
    ++times[l];
  }
  // 240 distinct lines means no message was lost; the loop below then finds those handed out
  // twice. An error line would add a key of its own and upset this count too.
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [body, n] : times) EXPECT_EQ(n, 1) << body << " was handed out " << n << " times";
  EXPECT_EQ(Spool::pending_count(spool), 0);
}

TEST(ConcurrentProcesses, CounterUsersNeverGetTheSameValue) {
  testing::TempDir tmp{"kyt-counters-"};
  const fs::path file = tmp / "identity" / "cli-ops.json";
  constexpr int kEach = 40;
  auto lines = run_in_children(tmp.path(), [&](int, std::ostream& out) {
    auto counter = EpochCounter::load(file);  // every child starts from the same value
    for (int i = 0; i < kEach; ++i) {
      auto v = counter.next();
      if (v)
        out << *v << "\n";
      else
        out << "ERROR " << v.error().message() << "\n";
    }
  });
  // A set drops repeats, so it is smaller than the 4 × 40 = 160 lines as soon as two children
  // print the same value.
  std::set<std::string> values(lines.begin(), lines.end());
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kEach));
  EXPECT_EQ(values.size(), lines.size()) << "a value was minted twice";
  // The file must end at exactly 160, which shows that no child wrote an older value back over a
  // newer one.
  EXPECT_EQ(testing::read_file(file), std::to_string(kProcesses * kEach));
}

TEST(ConcurrentProcesses, WorkerIdsAreUniqueAcrossProcesses) {
  testing::TempDir tmp{"kyt-wseq-"};
  const fs::path root = tmp / "ulkery";
  constexpr int kEach = 15;
  auto lines = run_in_children(tmp.path(), [&](int, std::ostream& out) {
    for (int i = 0; i < kEach; ++i) {
      auto id = next_worker_id(root, "scout");
      out << (id ? *id : "ERROR " + id.error().message()) << "\n";
    }
  });
  std::set<std::string> ids(lines.begin(), lines.end());
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kEach));
  EXPECT_EQ(ids.size(), lines.size());
  // 4 × 15 = 60 ids, so scout-w60 must be among them; numbering kept per process would stop at
  // scout-w15.
  EXPECT_TRUE(ids.count("scout-w" + std::to_string(kProcesses * kEach)));
}

}  // namespace
}  // namespace kyt::store
