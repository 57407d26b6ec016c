// The rendezvous between two network namespaces joined by a veth pair: a
// member's meet host makes it findable by subnet name alone, "pair-meet"
// finds it, "pair-code-submit" joins through it; with no member, the
// shortened window ends in "no-seed-holder".

#include <gtest/gtest.h>

#include <future>

#include "kyt-broker/pairing_test_support.h"
#include "test-support/veth_namespaces.h"

namespace kyt::daemon {
namespace {

using namespace pair_testing;
using namespace std::chrono_literals;

using kyt::testing::in_netns;

// Namespace `a` holds the answering machines and `b` the joiner. A socket stays in the network
// namespace it was created in, so nodes and meet hosts are built inside in_netns, and requests
// that dial out run there too.
class PairingNetns : public ::testing::Test {
 protected:
  kyt::testing::VethNamespaces ns{{.ipv4_prefix = "10.78.0", .tag = "p"}};
  std::string a, b;

  void SetUp() override {
    ::setenv("KYT_NTP_SERVER", "off", 1);
    // A skip in SetUp also skips the test body, so no test runs with `a` and `b` still empty.
    if (!ns.ok) GTEST_SKIP() << ns.skip_reason;
    a = ns.first;
    b = ns.second;
  }

  // The clock stands still at kClock, so the TOTP step stays kClock / 30 however long a test
  // takes, and a code computed once does not go stale.
  static std::unique_ptr<PairNode> node() {
    return std::make_unique<PairNode>([] { return kClock; }, net::BindMode::default_mode(), true);
  }
};

TEST_F(PairingNetns, AMeetFindsTheMemberAndItsCodeJoinsOnce) {
  auto member = in_netns(a, [] { return node(); });
  store::SubnetStore s;
  // Epoch 2 is checked again in the joiner's store after the join. The file is written before the
  // meet host starts because the host takes the names it serves from this path.
  ASSERT_TRUE(s.insert_seeded("home", member_seed(), 2));
  ASSERT_TRUE(s.save_to(member->home / "subnet.json"));
  std::vector<std::string> meet_lines;
  // Guards meet_lines, which the meet host's log callback fills while the test reads it. Both are
  // captured by reference, so they are declared before `meets` and outlive it.
  std::mutex meet_mu;
  auto meets = in_netns(a, [&] {
    pairing::MeetBindSettings bind{net::RelaySetting::disabled(), net::BindMode::default_mode(), false, {}, {}};
    // Answers false for every name asked, so variables set on the test machine cannot change how
    // the meet host behaves.
    bind.env.gate.env = [](const char*) { return false; };
    bind.log_line = [&](std::string_view l) {
      std::lock_guard lock(meet_mu);
      meet_lines.emplace_back(l);
    };
    return start_meet_host(*member->host, bind, member->settings([] { return kClock; }));
  });
  auto joiner = in_netns(b, [] { return node(); });
  PairingSettings settings = joiner->settings([] { return kClock; });
  settings.meet_window = 20s;
  QuicPairingService service(settings);
  BrokerSide broker;

  EXPECT_EQ(in_netns(b, [&] { return broker.ask(joiner->host, service, "pair-meet", R"({"subnet":"home"})"); }),
            R"({"session_id":1,"member_hex":")" + member->id() + R"("})")
      << [&] {
           std::lock_guard lock(meet_mu);
           std::string all;
           for (auto& l : meet_lines) all += l + "\n";
           return all;
         }();
  const std::string code = pairing::code_for_step(member_seed(), kClock / 30);
  EXPECT_EQ(in_netns(b, [&] { return broker.ask(joiner->host, service, "pair-code-submit", R"({"session_id":1,"code":")" + code + R"("})"); }),
            R"({"ok":true,"detail":"joined subnet 'home'"})");
  // The successful join used up session 1. Submitting the same code again therefore gets the
  // expired-meet answer, although no five minutes have passed.
  EXPECT_EQ(in_netns(b, [&] { return broker.ask(joiner->host, service, "pair-code-submit", R"({"session_id":1,"code":")" + code + R"("})"); }),
            R"({"ok":false,"class":"other","detail":"the meet expired (the 5-minute wait-for-code window lapsed) )"
            R"(— re-run `kyt subnet join`"})");
  EXPECT_EQ(store::SubnetStore::load_from(joiner->home / "subnet.json").subnets.at(0).epoch, 2u);
  // "pair-join" without an address finds the member the same way; holding
  // the same seed already, it joins again (once the member is done with
  // the first joiner).
  ASSERT_EQ(member->member->wait_lines(1).size(), 1u);
  EXPECT_EQ(in_netns(b, [&] {
              return broker.ask(joiner->host, service, "pair-join",
                                R"({"subnet":"home","code":")" + code + R"(","responder_addr":null})");
            }),
            R"({"ok":true,"detail":"joined subnet 'home'"})");
  {
    std::lock_guard lock(meet_mu);
    ASSERT_FALSE(meet_lines.empty());
    // The first line must announce the host for the frozen step. The answered line is searched for
    // in the whole list, since its position depends on what else was logged.
    EXPECT_TRUE(meet_lines[0].starts_with(fmt::format("PAIR_MEET_UP:home step={} id=", kClock / 30))) << meet_lines[0];
    EXPECT_NE(std::find(meet_lines.begin(), meet_lines.end(), fmt::format("PAIR_MEET_ANSWERED:home step={}", kClock / 30)),
              meet_lines.end());
  }
  // Stopped while the log lines and mutex its callback refers to are still alive.
  meets->stop();
}

// Two machines answer for "home": a member, and a machine of another
// subnet of that name. The meet keeps both, so a code neither takes says
// that both answered, and the member's code joins whichever answered first.
TEST_F(PairingNetns, AMeetKeepsEveryMachineThatAnsweredAndTheCodeIsTriedWithEach) {
  // One clock for all three, moving with real time so that the member's
  // back-off after the wrong code runs out.
  const auto start = std::chrono::steady_clock::now();
  // Whole seconds elapsed are added to kClock, with fractions cut off: 2.7 s after the start it
  // reads kClock + 2.
  const auto clock = [start] {
    return kClock + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count());
  };
  // Gives a node a subnet called "home" at epoch 2 and makes it findable from namespace `a`. Name
  // and epoch are the same for both callers, so the seed is what tells the two subnets apart.
  auto serve_home = [&](PairNode& node, std::array<std::uint8_t, 20> seed) {
    store::SubnetStore s;
    EXPECT_TRUE(s.insert_seeded("home", seed, 2));
    EXPECT_TRUE(s.save_to(node.home / "subnet.json"));
    return in_netns(a, [&] {
      pairing::MeetBindSettings bind{net::RelaySetting::disabled(), net::BindMode::default_mode(), false, {}, {}};
      bind.env.gate.env = [](const char*) { return false; };
      bind.log_line = [](std::string_view) {};
      return start_meet_host(*node.host, bind, node.settings(clock));
    });
  };
  const auto make_node = [&] {
    return std::make_unique<PairNode>(clock, net::BindMode::default_mode(), true);
  };
  auto member = in_netns(a, make_node);
  auto stranger = in_netns(a, make_node);
  std::array<std::uint8_t, 20> other_seed{};
  // A seed of its own gives the stranger different codes from the member's at the same step.
  other_seed.fill(0x5a);
  auto member_meets = serve_home(*member, member_seed());
  auto stranger_meets = serve_home(*stranger, other_seed);
  auto joiner = in_netns(b, make_node);
  PairingSettings settings = joiner->settings(clock);
  settings.meet_window = 20s;
  QuicPairingService service(settings);
  BrokerSide broker;
  const auto ask = [&](std::string kind, std::string payload) {
    return in_netns(b, [&] { return broker.ask(joiner->host, service, kind, payload); });
  };
  const auto submit = [&](const std::string& code) {
    return ask("pair-code-submit", R"({"session_id":1,"code":")" + code + R"("})");
  };

  const std::string met = ask("pair-meet", R"({"subnet":"home"})");
  // Which machine answers first is not fixed, so either id is accepted as the one named in the
  // reply.
  EXPECT_TRUE(met == R"({"session_id":1,"member_hex":")" + member->id() + R"("})" ||
              met == R"({"session_id":1,"member_hex":")" + stranger->id() + R"("})")
      << met;
  // Five steps ahead is 150 seconds in the future, so this code belongs neither to the current
  // step nor to the previous one, which the retry covers.
  const std::string wrong = pairing::code_for_step(member_seed(), clock() / 30 + 5);
  // The 2 in the text is the number of machines that answered, which shows that the meet kept both
  // instead of stopping at the first.
  EXPECT_EQ(submit(wrong),
            R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?); 2 )j" +
                std::string(pairing::kSeveralAnsweredText) + R"("})");
  // Each machine saw a first attempt and the retry against the previous
  // step; the member's back-off has to run out before the right code.
  member->member->wait_lines(2);
  stranger->member->wait_lines(2);
  // Runs after the waits above, so both failures are already logged. The entry is compared against
  // the same moving clock the member uses; with a frozen clock this condition would never come
  // true.
  EXPECT_TRUE(kyt::testing::eventually([&] {
    const auto entry = member->member->rate_entry("home");
    return entry && entry->blocked_until <= clock();
  }));
  // The code is computed after the wait because the step may have changed meanwhile. Session 1 is
  // still usable here: a wrong code, unlike a successful join, does not use it up.
  EXPECT_EQ(submit(pairing::code_for_step(member_seed(), clock() / 30)),
            R"({"ok":true,"detail":"joined subnet 'home'"})");
  // Both subnets are called "home", so the stored seed is the proof that the join went to the
  // member and not to the stranger.
  EXPECT_EQ(store::SubnetStore::load_from(joiner->home / "subnet.json").subnets.at(0).seed_bytes(),
            std::optional(member_seed()));
  member_meets->stop();
  stranger_meets->stop();
}

TEST_F(PairingNetns, WithNoMemberTheWindowEndsInNoSeedHolderWithFiveLines) {
  auto joiner = in_netns(b, [] { return node(); });
  PairingSettings settings = joiner->settings([] { return kClock; });
  // No meet host is started in this test, so the search can end only by running out of time; one
  // second keeps that short.
  settings.meet_window = 1s;
  settings.probe_timeout = 3s;
  QuicPairingService service(settings);
  BrokerSide broker;
  auto reply = json::parse(in_netns(b, [&] { return broker.ask(joiner->host, service, "pair-meet", R"({"subnet":"nobody","verbose":true})"); }));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("class")->as_string(), "no-seed-holder");
  const std::string detail(reply->find("detail")->as_string());
  std::vector<std::string> lines;
  // Splits at newlines and keeps empty pieces. The bound is `<=` so that text after the last
  // newline counts even when empty: "x\n" gives "x" and "", so a trailing newline would show up as
  // a sixth line.
  for (std::size_t at = 0, nl; at <= detail.size(); at = nl + 1) {
    nl = detail.find('\n', at);
    if (nl == std::string::npos) nl = detail.size();
    lines.push_back(detail.substr(at, nl - at));
  }
  // Stops the test on a wrong count, since the checks below index up to lines[4].
  ASSERT_EQ(lines.size(), 5u) << detail;
  EXPECT_TRUE(lines[0].starts_with("no seed-holder found: no member answered after 2 rendezvous attempt(s) over "));
  // The elapsed time in the middle of this line varies from run to run, so just its beginning and
  // its end are compared.
  EXPECT_TRUE(lines[0].ends_with("s (deadline 1s).")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("  bound families: IPv4")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(fmt::format("  joiner clock: TOTP step {}", kClock / 30))) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("  discovery:"));
  EXPECT_TRUE(lines[4].starts_with("  last error: rendezvous meet: connect failed: no known address for node "))
      << lines[4];
}

}  // namespace
}  // namespace kyt::daemon
