// One endpoint id moved round three paired machines while every machine
// sends it numbered messages: the machine that holds it lets it go (a
// stop, a shutdown, a purge) as its listener runs, and the next machine
// runs it. Every message whose line said success is printed by a listener
// of the id exactly once, there and then or from the spool at the id's next
// run on the machine that stored it; a purge takes with it only what was
// stored on its machine before it ended. No message is printed twice, and
// no write of the id's record beside them makes a purged perch again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "test-support/eventually.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMoveSweepSettings =
    R"({"relay":"disabled","registry_pump_period_ms":500,"notif_pump_period_ms":500,"sync_pull_period_ms":1000})";

struct SweepSend {
  std::string body;
  std::size_t from = 0;
  std::string line;
  int exit_code = -1;
  Clock::time_point started;
};

// How often `body` appears as a message in `printed`.
std::size_t sweep_times_printed(const std::string& printed, const std::string& body) {
  const std::string needle = ">" + body + "</EVENT>";
  std::size_t n = 0;
  for (auto at = printed.find(needle); at != std::string::npos; at = printed.find(needle, at + 1)) ++n;
  return n;
}

TEST(EndpointMoveSweepE2e, NumberedMessagesArriveOnceWhileTheIdIsLetGoAndRunElsewhere) {
  Cluster c({.ipv4_prefix = "10.91.148", .daemon_json = std::string(kMoveSweepSettings)});
  ASSERT_TRUE(c.started()) << c.start_error();
  ASSERT_EQ(pair_all(c), "") << c.logs();
  std::vector<std::string> node_ids;
  for (std::size_t i = 0; i < c.size(); ++i) node_ids.push_back(c[i].node_id());

  // What lets the id go on the machine that holds it, move by move.
  const std::vector<std::vector<std::string>> let_go = {
      {"endpoint", "stop", "sw"},     {"endpoint", "shutdown", "sw"}, {"endpoint", "purge", "sw", "--yes", "--force"},
      {"endpoint", "stop", "sw"},     {"endpoint", "purge", "sw", "--yes", "--force"}, {"endpoint", "shutdown", "sw"},
  };

  std::vector<std::unique_ptr<NodeProcess>> listeners;
  std::size_t host = 0;
  listeners.push_back(c[host].background({"ready", "sw"}, "sw-0"));
  ASSERT_TRUE(listeners.back()->wait_err("READY:sw\n")) << listeners.back()->err();
  for (std::size_t i : {1u, 2u}) ASSERT_TRUE(wait_listed(c[i], "sw", "alpha")) << c.logs();

  std::mutex mutex;
  std::vector<SweepSend> sent;
  // Per purge: its machine and when it ended.
  std::vector<std::pair<std::size_t, Clock::time_point>> purges;
  std::atomic<bool> sending{true};
  std::vector<std::thread> senders;
  // The threads end with the test, also when an assertion ends it early.
  struct Joined {
    std::atomic<bool>& sending;
    std::vector<std::thread>& threads;
    ~Joined() {
      sending = false;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joined{sending, senders};
  for (std::size_t from = 0; from < c.size(); ++from) {
    senders.emplace_back([&, from] {
      for (int k = 0; sending; ++k) {
        SweepSend s{"m-" + c[from].name() + "-" + std::to_string(k), from, "", -1, Clock::now()};
        auto r = c[from].kyt({"send", "sw", "--from", "x" + std::to_string(from)}, s.body);
        s.line = r.err;
        s.exit_code = r.exit_code;
        std::lock_guard lock(mutex);
        sent.push_back(std::move(s));
      }
    });
  }

  // Beside the sends, every machine keeps writing the id's record (refused
  // where it is not the id's machine): no write makes a purged perch again.
  for (std::size_t on = 0; on < c.size(); ++on) {
    senders.emplace_back([&, on] {
      for (int k = 0; sending; ++k)
        (void)c[on].kyt({"endpoint", "description", "set", "--id", "sw", "d" + std::to_string(k)});
    });
  }
  // Machines whose perch a purge removed and that have not run the id since.
  std::vector<bool> purged(c.size(), false);
  std::string moves;

  for (std::size_t move = 0; move < let_go.size(); ++move) {
    SCOPED_TRACE("move " + std::to_string(move) + ": " + let_go[move][1]);
    auto gone = c[host].kyt(let_go[move]);
    ASSERT_TRUE(gone.exited_with(0)) << gone.describe();
    moves += "  " + let_go[move][1] + " on " + c[host].name() + ", then run on " + c[(host + 1) % c.size()].name() +
             "\n";
    if (let_go[move][1] == "purge") {
      std::lock_guard lock(mutex);
      purges.emplace_back(host, Clock::now());
      purged[host] = true;
    }
    ASSERT_EQ(listeners.back()->wait(20s), 0) << listeners.back()->err();
    host = (host + 1) % c.size();
    listeners.push_back(c[host].background({"ready", "sw"}, "sw-" + std::to_string(move + 1)));
    ASSERT_TRUE(listeners.back()->wait_err("READY:sw\n")) << listeners.back()->err();
    const std::string live_here = "lab sw@" + c[host].name() + " Active";
    ASSERT_TRUE(testing::eventually(
        [&] {
          for (std::size_t i = 0; i < c.size(); ++i)
            if (!registry_rows(c[i]).contains(live_here)) return false;
          return true;
        },
        60s))
        << c.logs();
    purged[host] = false;
    for (std::size_t i = 0; i < c.size(); ++i)
      EXPECT_FALSE(purged[i] && std::filesystem::exists(c[i].home() / "ulkery" / "sw"))
          << c[i].name() << ": the purged perch came back";
  }
  sending = false;
  for (auto& t : senders) t.join();
  senders.clear();

  // What the other machines stored comes out at the id's next run there.
  std::string printed;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i == host) continue;
    auto once = c[i].kyt({"ready", "sw", "--once"});
    EXPECT_TRUE(once.exited_with(0)) << once.describe();
    printed += once.out;
  }
  // A message counts unless a purge may have taken it with its machine's
  // spool: stored there (QUEUED on it, or spooled at it from another) by a
  // send that began before the purge ended (its answer may come after).
  const auto taken_by_purge = [&](const SweepSend& s) {
    for (const auto& [machine, ended] : purges) {
      if (s.started > ended) continue;
      if (s.from == machine && s.line.starts_with("QUEUED")) return true;
      if (s.line.find("@" + node_ids[machine]) != std::string::npos && s.line.find("(spooled)") != std::string::npos)
        return true;
    }
    return false;
  };
  std::vector<const SweepSend*> owed;
  std::size_t succeeded = 0;
  for (const SweepSend& s : sent) {
    if (s.exit_code != 0) continue;
    ++succeeded;
    if (!taken_by_purge(s)) owed.push_back(&s);
  }
  const auto all_printed = [&] {
    std::string all = printed;
    for (const auto& l : listeners) all += l->out();
    return all;
  };
  // The last host's listener prints the rest as it comes.
  (void)testing::eventually(
      [&] {
        const std::string all = all_printed();
        for (const SweepSend* s : owed)
          if (sweep_times_printed(all, s->body) == 0) return false;
        return true;
      },
      30s);
  const std::string all = all_printed();
  std::map<std::string, std::size_t> wrong;
  const auto at_node = [&](const std::string& line) {
    for (std::size_t i = 0; i < c.size(); ++i)
      if (line.find("@" + node_ids[i]) != std::string::npos) return " at " + c[i].name();
    return std::string();
  };
  for (const SweepSend* s : owed)
    if (sweep_times_printed(all, s->body) != 1)
      wrong[s->body + " (" + s->line.substr(0, s->line.find('\n')) + at_node(s->line) + ")"] =
          sweep_times_printed(all, s->body);
  for (const SweepSend& s : sent)
    if (sweep_times_printed(all, s.body) > 1) wrong[s.body + " twice"] = sweep_times_printed(all, s.body);
  std::string shown;
  for (const auto& [what, n] : wrong) shown += "  " + what + ": printed " + std::to_string(n) + " times\n";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << owed.size() << " owed messages (" << succeeded
                             << " succeeded, " << sent.size() << " sent) went wrong:\n"
                             << shown << "moves:\n" << moves << c.logs();
  EXPECT_GT(owed.size(), 30u) << "too few messages to say anything";
}

}  // namespace
}  // namespace kyt::e2e
