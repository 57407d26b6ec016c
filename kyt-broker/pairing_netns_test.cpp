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

class PairingNetns : public ::testing::Test {
 protected:
  kyt::testing::VethNamespaces ns{{.ipv4_prefix = "10.78.0", .tag = "p"}};
  std::string a, b;

  void SetUp() override {
    ::setenv("KYT_NTP_SERVER", "off", 1);
    if (!ns.ok) GTEST_SKIP() << ns.skip_reason;
    a = ns.first;
    b = ns.second;
  }

  static std::unique_ptr<PairNode> node() {
    return std::make_unique<PairNode>([] { return kClock; }, net::BindMode::default_mode(), true);
  }
};

TEST_F(PairingNetns, AMeetFindsTheMemberAndItsCodeJoinsOnce) {
  auto member = in_netns(a, [] { return node(); });
  store::SubnetStore s;
  ASSERT_TRUE(s.insert_seeded("home", member_seed(), 2));
  ASSERT_TRUE(s.save_to(member->home / "subnet.json"));
  std::vector<std::string> meet_lines;
  std::mutex meet_mu;
  auto meets = in_netns(a, [&] {
    pairing::MeetBindSettings bind{net::RelaySetting::disabled(), net::BindMode::default_mode(), false, {}, {}};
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
    EXPECT_TRUE(meet_lines[0].starts_with(fmt::format("PAIR_MEET_UP:home step={} id=", kClock / 30))) << meet_lines[0];
    EXPECT_NE(std::find(meet_lines.begin(), meet_lines.end(), fmt::format("PAIR_MEET_ANSWERED:home step={}", kClock / 30)),
              meet_lines.end());
  }
  meets->stop();
}

TEST_F(PairingNetns, WithNoMemberTheWindowEndsInNoSeedHolderWithFiveLines) {
  auto joiner = in_netns(b, [] { return node(); });
  PairingSettings settings = joiner->settings([] { return kClock; });
  settings.meet_window = 1s;
  settings.probe_timeout = 3s;
  QuicPairingService service(settings);
  BrokerSide broker;
  auto reply = json::parse(in_netns(b, [&] { return broker.ask(joiner->host, service, "pair-meet", R"({"subnet":"nobody","verbose":true})"); }));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("class")->as_string(), "no-seed-holder");
  const std::string detail(reply->find("detail")->as_string());
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; at <= detail.size(); at = nl + 1) {
    nl = detail.find('\n', at);
    if (nl == std::string::npos) nl = detail.size();
    lines.push_back(detail.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 5u) << detail;
  EXPECT_TRUE(lines[0].starts_with("no seed-holder found: no member answered after 2 rendezvous attempt(s) over "));
  EXPECT_TRUE(lines[0].ends_with("s (deadline 1s).")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("  bound families: IPv4")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(fmt::format("  joiner clock: TOTP step {}", kClock / 30))) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("  discovery:"));
  EXPECT_TRUE(lines[4].starts_with("  last error: rendezvous meet: connect failed: no known address for node "))
      << lines[4];
}

}  // namespace
}  // namespace kyt::daemon
