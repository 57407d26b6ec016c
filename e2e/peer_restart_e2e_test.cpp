// A machine's daemon killed -9 and started again, the command that waits
// on it made at once, 0.5 s, 1 s and 3 s later: a send, a ring whose answer
// comes from another machine, an attach, the forward of messages queued on
// another machine for an id that now runs there, a suspend and a wake. Each arrives
// within 5 s and once: none waits on the connection the killed process
// held, which still looks live to the other machines. A third machine
// sends meanwhile and gets through too.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "e2e/queued_forward_test_support.h"
#include "kyt-store/perch_store.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kArrival = 5s;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Adds to `node` the adapter "teer", whose hosted program says
// "ready <id>" and then echoes what it reads and adds it to `log`.
void add_teer_adapter(const Node& node, const std::filesystem::path& log) {
  const std::filesystem::path dir = node.env().root() / "teer";
  std::filesystem::create_directories(dir);
  testing::write_file(dir / "manifest.toml",
                      "[adapter]\nname = \"teer\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                      "min_kyt_core_version = \"0.1\"\n\n[session.self]\ncommand = \"host.sh {id}\"\n");
  testing::write_file(dir / "host.sh", "#!/bin/sh\necho \"ready $1\"\nexec tee -a '" + log.string() + "'\n");
  std::filesystem::permissions(dir / "host.sh", std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  auto added = node.kyt({"adapter", "add", dir.string()});
  ASSERT_TRUE(added.exited_with(0)) << added.describe();
}

class PeerRestartE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(c.started()) << c.start_error();
    ASSERT_EQ(pair_all(c), "") << c.logs();
    victim_id = c[0].node_id();
    ASSERT_FALSE(victim_id.empty());
    typed = c[0].env().root() / "e1-typed.log";
    ASSERT_NO_FATAL_FAILURE(add_teer_adapter(c[0], typed));
    auto run = c[0].kyt({"endpoint", "run", "--adapter", "teer", "--id", "e1", "--start"});
    ASSERT_TRUE(run.exited_with(0)) << run.describe() << c[0].log();
    rs = c[0].background({"ready", "rs"}, "rs");
    ra = c[0].background({"ready", "ra"}, "ra");
    rw = c[0].background({"ready", "rw"}, "rw");
    ASSERT_TRUE(rs->wait_err("READY:rs\n")) << rs->err();
    ASSERT_TRUE(ra->wait_err("READY:ra\n")) << ra->err();
    ASSERT_TRUE(rw->wait_err("READY:rw\n")) << rw->err();
    for (const std::string id : {"rs", "e1", "rw"}) {
      for (std::size_t i : {1, 2}) ASSERT_TRUE(wait_listed(c[i], id, c[0].name())) << id << c.logs();
    }
  }

  // Beta and gamma each hold a connection to the victim's daemon as it is
  // now: a message from each reached its listener.
  void connect_to_victim(const std::string& round) {
    for (std::size_t i : {1, 2}) {
      const std::string body = "warm-" + round + "-" + c[i].name();
      auto warm = c[i].kyt({"send", "rs@alpha", "--from", "w" + c[i].name()}, body);
      ASSERT_TRUE(sent_wan(warm, "rs@" + victim_id)) << warm.describe() << c.logs();
      ASSERT_TRUE(rs->wait_out(event("w" + c[i].name(), body))) << rs->out();
    }
  }

  Cluster c{{.nodes = 3, .ipv4_prefix = "10.91.171"}};
  std::string victim_id;
  std::filesystem::path typed;  // what e1's programs read
  std::unique_ptr<NodeProcess> rs, ra, rw;
};

TEST_F(PeerRestartE2e, EachCommandOnAMachineKilledAndStartedAgainArrivesWithinFiveSecondsOnce) {
  struct Round {
    std::string kind;
    std::chrono::milliseconds delay;
  };
  std::vector<Round> rounds;
  for (const auto delay : {0ms, 500ms, 1000ms, 3000ms})
    for (const std::string kind : {"send", "ring", "rc", "forward", "suspend", "wake"}) rounds.push_back({kind, delay});

  // What each round had printed (by a listener; none: what e1 read),
  // checked once more at the end: nothing arrived twice later.
  std::vector<std::pair<const NodeProcess*, std::string>> printed_once;
  std::vector<std::pair<const NodeProcess*, std::string>> forwarded;
  std::vector<std::unique_ptr<NodeProcess>> kept;
  std::string timings;
  int n = 0;
  for (const Round& r : rounds) {
    const std::string round = std::to_string(++n);
    SCOPED_TRACE(r.kind + " " + std::to_string(r.delay.count()) + "ms after the start");
    ASSERT_NO_FATAL_FAILURE(connect_to_victim(round));
    const std::string qid = "qf" + round;
    if (r.kind == "forward") {
      ASSERT_NO_FATAL_FAILURE(queue_after_a_stop(c, 1, 0, qid, 5));
    }

    ASSERT_TRUE(c[0].kill_broker());
    auto started = c[0].start();
    ASSERT_TRUE(started.exited_with(0)) << started.describe();
    // The moment of the command is what the table varies: a fixed pause.
    std::this_thread::sleep_for(r.delay);
    const auto start = Clock::now();

    if (r.kind == "send") {
      const std::string body = "send-" + round, third = "third-" + round;
      auto from_gamma = std::async(std::launch::async, [&] { return c[2].kyt({"send", "rs@alpha", "--from", "g1"}, third); });
      auto sent = c[1].kyt({"send", "rs@alpha", "--from", "b1"}, body);
      const double took = seconds_since(start);
      EXPECT_TRUE(sent_wan(sent, "rs@" + victim_id)) << sent.describe() << c.logs();
      EXPECT_LT(took, 5.0) << sent.describe();
      auto gamma = from_gamma.get();
      EXPECT_TRUE(sent_wan(gamma, "rs@" + victim_id)) << gamma.describe();
      EXPECT_TRUE(rs->wait_out(event("b1", body), kArrival)) << rs->out() << c.logs();
      EXPECT_TRUE(rs->wait_out(event("g1", third), kArrival)) << rs->out();
      printed_once.emplace_back(rs.get(), event("b1", body));
      printed_once.emplace_back(rs.get(), event("g1", third));
    } else if (r.kind == "ring") {
      // The ring waits on the victim for an answer that beta sends.
      const std::string asker = "rq" + round, body = "ring-" + round, answer = "answer-" + round;
      testing::write_file(c[0].env().root() / ("ring-" + round), body);
      auto ring = c[0].background({"ring", "ra", "--from", asker, "--timeout", "30"}, "ring",
                                  c[0].env().root() / ("ring-" + round));
      EXPECT_TRUE(ra->wait_out(event(asker, body), kArrival)) << ra->out() << ring->err();
      auto sent = c[1].kyt({"send", asker + "@alpha", "--from", "b1"}, answer);
      EXPECT_TRUE(sent_wan(sent, asker + "@" + victim_id)) << sent.describe() << c.logs();
      EXPECT_EQ(ring->wait(kArrival), 0) << ring->err() << c.logs();
      EXPECT_EQ(ring->out(), event("b1", answer)) << ring->err();
      kept.push_back(std::move(ring));
    } else if (r.kind == "rc") {
      const std::string line = "rc-" + round;
      // Piped input is written whole to the program, then the attach
      // detaches (exit 0).
      auto rc = c[1].kyt({"rc", "e1@alpha"}, line + "\n", 30s);
      EXPECT_TRUE(rc.exited_with(0)) << rc.describe() << c.logs();
      // The program read it, once.
      EXPECT_TRUE(testing::eventually([&] { return occurrences(testing::read_file(typed), line + "\n") > 0; },
                                      kArrival))
          << testing::read_file(typed);
      printed_once.emplace_back(nullptr, line + "\n");
    } else if (r.kind == "suspend" || r.kind == "wake") {
      // An edge of rw's rest state, asked of the victim by beta.
      const bool suspend = r.kind == "suspend";
      auto edge = c[1].kyt({"endpoint", r.kind, "rw@alpha"});
      EXPECT_TRUE(edge.exited_with(0)) << edge.describe() << c.logs();
      EXPECT_TRUE(edge.err.starts_with(fmt::format("{}:rw@alpha ({}) at {}\n", suspend ? "SUSPENDED" : "WOKE",
                                                   suspend ? "Active->Suspended" : "Suspended->Active", victim_id)))
          << edge.describe();
      EXPECT_TRUE(testing::eventually(
          [&] {
            auto info = store::read_info_json(c[0].home() / "ulkery" / "rw");
            return info && info->rest_state.value_or("") == (suspend ? "suspended" : "active");
          },
          kArrival));
    } else {
      auto listener = c[0].background({"ready", qid}, qid);
      EXPECT_TRUE(listener->wait_err("READY:" + qid + "\n", kArrival)) << listener->err();
      EXPECT_TRUE(listener->wait_out(numbered_body(qid, 5), kArrival)) << listener->out() << c[1].log();
      EXPECT_TRUE(testing::eventually([&] { return undelivered_rows(c[1], qid) == 0; }, kArrival)) << c[1].log();
      expect_each_once_in_order(*listener, qid, 5);
      forwarded.emplace_back(listener.get(), qid);
      kept.push_back(std::move(listener));
    }
    const double took = seconds_since(start);
    timings += r.kind + "@" + std::to_string(r.delay.count()) + "ms:" + std::to_string(took) + "s ";
    EXPECT_LT(took, 5.0 + 1.0) << "the round's command and its arrival";
  }
  RecordProperty("timings", timings);
  std::cerr << "E2E: " << timings << "\n";
  // Nothing arrived a second time later.
  std::this_thread::sleep_for(2s);
  for (const auto& [listener, text] : printed_once)
    EXPECT_EQ(occurrences(listener ? listener->out() : testing::read_file(typed), text), 1u) << text;
  for (const auto& [listener, qid] : forwarded) expect_each_once_in_order(*listener, qid, 5);
}

}  // namespace
}  // namespace kyt::e2e
