// Messages between agents on three paired machines: an agent on A hears
// `send` from agents on B and C and its replies come back; B's daemon killed
// mid-stream and started again loses and doubles nothing that was reported
// SENT or QUEUED. The three nodes are paired once for the suite; every test
// sends bodies of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "test-support/eventually.h"
#include "test-support/send_lines.h"
#include "test-support/temp_dir.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;

struct Paired {
  Cluster c{{.ipv4_prefix = "10.91.2"}};
  std::unique_ptr<NodeProcess> alice, bob, carol;
  std::string failure;

  Paired() {
    if (!c.started()) {
      failure = c.start_error();
      return;
    }
    if (failure = pair_all(c); !failure.empty()) return;
    alice = c[0].background({"ready", "alice"}, "alice");
    bob = c[1].background({"ready", "bob"}, "bob");
    carol = c[2].background({"ready", "carol"}, "carol");
    for (auto* p : {&alice, &bob, &carol})
      if (!(*p)->wait_err("READY:")) failure += "a listener never came up: " + (*p)->err();
    // Each listener known on every other node (the registry pump).
    const std::pair<std::string, std::size_t> homes[] = {{"alice", 0}, {"bob", 1}, {"carol", 2}};
    for (std::size_t i = 0; i < c.size(); ++i)
      for (const auto& [id, at] : homes)
        if (at != i && !wait_listed(c[i], id, c[at].name())) failure += c[i].name() + " never listed " + id + "\n";
  }
};

class MessageE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { paired = new Paired; }
  static void TearDownTestSuite() {
    delete paired;
    paired = nullptr;
  }
  void SetUp() override { ASSERT_EQ(paired->failure, "") << paired->c.logs(); }

  static Paired* paired;
  Cluster& c = paired->c;
  NodeProcess& alice = *paired->alice;
  NodeProcess& bob = *paired->bob;
  NodeProcess& carol = *paired->carol;
};
Paired* MessageE2e::paired = nullptr;

TEST_F(MessageE2e, SendsCrossEveryWayAndRepliesComeBack) {
  const std::string a_id = c[0].node_id(), b_id = c[1].node_id(), g_id = c[2].node_id();
  auto from_b = c[1].kyt({"send", "alice@alpha", "--from", "bob"}, "hi from bob");
  EXPECT_TRUE(sent_wan(from_b, "alice@" + a_id)) << from_b.describe();
  // A bare id: the registry knows where alice lives.
  auto from_c = c[2].kyt({"send", "alice", "--from", "carol"}, "hi from carol");
  EXPECT_TRUE(sent_wan(from_c, "alice@" + a_id)) << from_c.describe();
  EXPECT_TRUE(alice.wait_out(event("bob", "hi from bob"))) << alice.out() << c.logs();
  EXPECT_TRUE(alice.wait_out(event("carol", "hi from carol"))) << alice.out();

  // alice answers each on its own node (by label, by a prefix of the id).
  auto to_b = c[0].kyt({"send", "bob@beta", "--from", "alice"}, "back to bob");
  EXPECT_TRUE(sent_wan(to_b, "bob@" + b_id)) << to_b.describe();
  auto to_c = c[0].kyt({"send", "carol@" + g_id.substr(0, 12), "--from", "alice"}, "back to carol");
  EXPECT_TRUE(sent_wan(to_c, "carol@" + g_id)) << to_c.describe();
  EXPECT_TRUE(bob.wait_out(event("alice", "back to bob"))) << bob.out();
  EXPECT_TRUE(carol.wait_out(event("alice", "back to carol"))) << carol.out();
  for (const char* body : {"hi from bob", "hi from carol"}) EXPECT_EQ(occurrences(alice.out(), body), 1u) << body;
  EXPECT_EQ(occurrences(bob.out(), "back to bob"), 1u) << bob.out();
  EXPECT_EQ(occurrences(carol.out(), "back to carol"), 1u) << carol.out();
}

// `ring` is a local road: on A it waits for alice's answer; from another
// node it says that alice is beyond its reach.
TEST_F(MessageE2e, RingWaitsForTheAnswerOnItsNodeAndHasNoRemoteRoad) {
  testing::write_file(c[0].env().root() / "ping.txt", "ping");
  auto ring = c[0].background({"ring", "alice", "--from", "dave", "--timeout", "60"}, "ring",
                              c[0].env().root() / "ping.txt");
  ASSERT_TRUE(alice.wait_out(event("dave", "ping"))) << alice.out() << ring->err();
  auto answer = c[0].kyt({"send", "dave", "--from", "alice"}, "pong");
  EXPECT_TRUE(answer.exited_with(0)) << answer.describe();
  EXPECT_EQ(ring->wait(), 0) << ring->err();
  EXPECT_EQ(ring->out(), event("alice", "pong"));

  // From another node, alice (named with her node, or found through the
  // registry) is said to be out of ring's reach, not to be silent; an id
  // listed nowhere is not listening.
  const struct {
    const char* target;
    const char* err;
  } far_cases[] = {
      {"alice@alpha",
       "RING_LOCAL_ONLY:alice@alpha \u2014 kyt ring reaches only endpoints of this machine, and alice is on alpha; "
       "kyt send alice@alpha delivers to it there (its reply comes to the sender's listener)\n"},
      {"alice",
       "RING_LOCAL_ONLY:alice \u2014 kyt ring reaches only endpoints of this machine, and alice is on alpha; "
       "kyt send alice delivers to it there (its reply comes to the sender's listener)\n"},
      {"nobody", "NO_PERCH:nobody is not listening\n"},
  };
  for (const auto& k : far_cases) {
    auto far = c[1].kyt({"ring", k.target, "--from", "bob", "--timeout", "5"}, "anyone?");
    EXPECT_TRUE(far.exited_with(1)) << far.describe();
    EXPECT_EQ(far.err, k.err);
  }
  EXPECT_EQ(alice.out().find("anyone?"), std::string::npos) << alice.out();
}

// bob streams messages to alice while B's daemon is killed (kill -9 of the
// broker, its brain with it; the sends that follow start it again), and
// then A's brain, the one that takes them in (its broker starts another).
// Every message reported SENT or QUEUED is printed once; one whose send
// failed may have been taken before the failure (at least once): it is
// printed at most once.
TEST_F(MessageE2e, DaemonsKilledMidStreamLoseAndDoubleNothingReported) {
  constexpr int kCount = 40;
  std::vector<ProcessResult> sent(kCount);
  std::atomic<int> done{0};
  std::thread stream([&] {
    for (int i = 0; i < kCount; ++i) {
      sent[i] = c[1].kyt({"send", "alice@alpha", "--from", "bob"}, "stream " + std::to_string(i) + ".");
      ++done;
    }
  });
  const std::uint32_t b_broker = c[1].broker_pid(), a_brain = c[0].brain_pid();
  EXPECT_TRUE(testing::eventually([&] { return done.load() >= 10; }, 120s));
  EXPECT_TRUE(c[1].kill_broker());
  EXPECT_TRUE(testing::eventually([&] { return done.load() >= 25; }, 120s));
  EXPECT_TRUE(c[0].kill_brain());
  stream.join();
  EXPECT_NE(c[1].broker_pid(), 0u) << "the sends after the kill start B's daemon again";
  EXPECT_NE(c[1].broker_pid(), b_broker);
  EXPECT_TRUE(testing::eventually([&] { return c[0].brain_pid() != 0 && c[0].brain_pid() != a_brain; }, 90s));

  const auto reported = [&](int i) {
    const auto out = testing::lines_of(sent[i].err);
    return sent[i].exited_with(0) && !out.empty() &&
           (out.back().starts_with("SENT") || out.back().starts_with("QUEUED"));
  };
  int ok = 0;
  for (int i = 0; i < kCount; ++i) {
    if (!reported(i)) continue;
    ++ok;
    EXPECT_TRUE(alice.wait_out(event("bob", "stream " + std::to_string(i) + ".")))
        << i << "\n" << sent[i].describe() << alice.out() << c.logs();
  }
  EXPECT_GE(ok, 20) << "most sends succeed";
  // What was taken late (a spooled message drained after a restart) lands
  // within a few pump periods.
  std::this_thread::sleep_for(3s);
  const std::string out = alice.out();
  for (int i = 0; i < kCount; ++i) {
    const std::size_t n = occurrences(out, event("bob", "stream " + std::to_string(i) + "."));
    if (reported(i)) {
      EXPECT_EQ(n, 1u) << i << "\n" << sent[i].describe();
    } else {
      EXPECT_LE(n, 1u) << i << "\n" << sent[i].describe();
    }
  }
}

}  // namespace
}  // namespace kyt::e2e
