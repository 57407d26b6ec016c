// Three senders on B and C stream messages to an agent on A while every
// datagram between them crosses a forwarder that drops 5%, delays with
// jitter (so reorders) and duplicates some: no message is lost and none is
// printed twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "test-support/eventually.h"
#include "test-support/test_watchdog.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;

// Messages per sender: KYT_E2E_MESSAGES, else 300 (each send is a process
// of its own, which a loaded two-core machine runs at ten or so a second;
// the full soak of three times 1,000 is KYT_E2E_MESSAGES=1000 with
// KYT_TEST_TIMEOUT=900).
int per_sender() {
  const char* v = std::getenv("KYT_E2E_MESSAGES");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 300;
}
// How long new sends are started: a third of the per-test bound, so a
// machine too busy to send them all in that time sends fewer and the test
// still ends within its bound (the rest is set-up and the wait for the
// spools to drain). No limit when the bound is off.
std::chrono::steady_clock::duration sending_window() {
  const auto bound = testing::test_bound_from(std::getenv("KYT_TEST_TIMEOUT"));
  return bound ? std::chrono::steady_clock::duration(*bound) / 3 : std::chrono::steady_clock::duration::max();
}
// Sends in flight at once per sender.
constexpr int kLanes = 6;

TEST(LossyMessageE2e, StreamsFromThreeSendersUnderLossAndReorderingArriveExactlyOnce) {
  const int kPerSender = per_sender();
  Cluster c({.ipv4_prefix = "10.91.4"});
  ASSERT_TRUE(c.started()) << c.start_error();
  if (!c.namespaced()) GTEST_SKIP() << "the lossy path needs namespaces: " << c.fallback_reason();
  ASSERT_EQ(pair_all(c), "") << c.logs();
  auto alice = c[0].background({"ready", "alice"}, "alice");
  ASSERT_TRUE(alice->wait_err("READY:alice\n")) << alice->err();
  for (std::size_t i : {1u, 2u}) ASSERT_TRUE(wait_listed(c[i], "alice", "alpha")) << c.logs();

  const testing::PathFaults faults{.loss = 0.05, .delay = 500us, .jitter = 3ms, .duplicate = 0.01, .seed = 7};
  std::string why;
  auto via_b = c.lossy_path(1, 0, faults, why);
  ASSERT_TRUE(via_b) << why << c.logs();
  auto via_c = c.lossy_path(2, 0, faults, why);
  ASSERT_TRUE(via_c) << why << c.logs();

  struct Sender {
    std::size_t node;
    std::string id;
  };
  const Sender senders[] = {{1, "bob"}, {1, "dave"}, {2, "carol"}};
  std::vector<std::vector<ProcessResult>> results(std::size(senders), std::vector<ProcessResult>(kPerSender));
  // Which sends were made (each lane makes at least its first).
  std::vector<std::vector<char>> sent(std::size(senders), std::vector<char>(kPerSender, 0));
  const auto started = std::chrono::steady_clock::now();
  const auto stop_at = started + std::min(sending_window(), std::chrono::steady_clock::time_point::max() - started);
  {
    std::vector<std::jthread> lanes;
    for (std::size_t s = 0; s < std::size(senders); ++s)
      for (int lane = 0; lane < kLanes; ++lane)
        lanes.emplace_back([&, s, lane, kPerSender] {
          for (int i = lane; i < kPerSender && (i == lane || std::chrono::steady_clock::now() < stop_at);
               i += kLanes) {
            results[s][i] = c[senders[s].node].kyt({"send", "alice@alpha", "--from", senders[s].id},
                                                   senders[s].id + " #" + std::to_string(i) + ".");
            sent[s][i] = 1;
          }
        });
  }
  const auto took = std::chrono::steady_clock::now() - started;
  std::size_t made = 0;
  for (const auto& row : sent) made += static_cast<std::size_t>(std::count(row.begin(), row.end(), 1));
  std::cerr << "E2E: " << made << " of " << std::size(senders) * kPerSender << " sends under loss took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; forwarders dropped "
            << via_b->dropped() + via_c->dropped() << " of " << via_b->forwarded() + via_c->forwarded()
            << " datagrams, duplicated " << via_b->duplicated() + via_c->duplicated() << "\n";
  EXPECT_GT(via_b->dropped(), 0u);

  // Every send reported; every message reported SENT or QUEUED printed
  // exactly once (waiting for those still draining from a spool); one whose
  // send failed printed at most once. Failures are counted apart: under
  // load a send may meet the broker's 10 s bound on a network operation.
  const auto line_of = [](const std::string& id, int i) {
    return "<EVENT type=\"msg\" from=\"" + id + "\">" + id + " #" + std::to_string(i) + ".</EVENT>\n";
  };
  std::vector<std::pair<std::size_t, int>> reported;
  int failed = 0;
  for (std::size_t s = 0; s < std::size(senders); ++s)
    for (int i = 0; i < kPerSender; ++i) {
      if (!sent[s][i]) continue;
      const auto& r = results[s][i];
      const std::string last = testing::lines_of(r.err).empty() ? "" : testing::lines_of(r.err).back();
      if (r.exited_with(0) && (last.starts_with("SENT") || last.starts_with("QUEUED"))) {
        reported.emplace_back(s, i);
      } else if (++failed <= 10) {
        ADD_FAILURE() << senders[s].id << " #" << i << ": " << r.describe();
      }
    }
  EXPECT_EQ(failed, 0) << "sends not reported SENT or QUEUED";
  testing::eventually([&] {
    const std::string out = alice->out();
    for (const auto& [s, i] : reported)
      if (out.find(line_of(senders[s].id, i)) == std::string::npos) return false;
    return true;
  });
  const std::string out = alice->out();
  int missing = 0, doubled = 0;
  for (const auto& [s, i] : reported) {
    const std::size_t n = occurrences(out, line_of(senders[s].id, i));
    if (n == 0 && ++missing <= 10)
      ADD_FAILURE() << line_of(senders[s].id, i) << "reported, never printed; the send: " << results[s][i].describe();
    if (n > 1 && ++doubled <= 10) ADD_FAILURE() << line_of(senders[s].id, i) << "printed " << n << " times";
  }
  for (std::size_t s = 0; s < std::size(senders); ++s)
    for (int i = 0; i < kPerSender; ++i)
      if (occurrences(out, line_of(senders[s].id, i)) > 1 && ++doubled <= 10)
        ADD_FAILURE() << line_of(senders[s].id, i) << "printed more than once";
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  // Nothing else arrived: no more events than messages sent.
  EXPECT_LE(occurrences(out, "<EVENT"), made);
}

}  // namespace
}  // namespace kyt::e2e
