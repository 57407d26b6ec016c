// Two data homes paired through the broker's pairing operations over real
// QUIC on loopback: a member whose accepted pairing connections reach the
// responder, and a joiner running the QUIC pairing service.
#include "kyt-broker/pairing_service_quic.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "kyt-broker/pairing_test_support.h"
#include "kyt-codec/hex.h"
#include "kyt-identity/peer_addr_store.h"
#include "kyt-pairing/pair_key_schedule.h"

namespace kyt::daemon {
namespace {

using namespace pair_testing;

// Two nodes with separate data homes share one frozen clock, so a code computed here matches the
// step both sides are in. Before each test the member holds "home" at epoch 4 and the joiner has
// no subnet.
class PairingOverQuic : public ::testing::Test {
 protected:
  void SetUp() override {
    store::SubnetStore s;
    ASSERT_TRUE(s.insert_seeded("home", member_seed(), 4));
    ASSERT_TRUE(s.save_to(member.home / "subnet.json"));
  }
  std::string code() { return pairing::code_for_step(member_seed(), kClock / 30); }

  PairNode member{[] { return kClock; }};
  PairNode joiner{[] { return kClock; }};
  BrokerSide broker;
};

TEST_F(PairingOverQuic, PairJoinToAnAddressPairsBothDataHomes) {
  QuicPairingService service(joiner.settings([] { return kClock; }));
  EXPECT_EQ(broker.ask(joiner.host, service, "pair-join", join_payload(code(), member.addr())),
            R"({"ok":true,"detail":"joined subnet 'home'"})");

  // The member finishes its side separately from the reply the joiner gets. Waiting for its line
  // first means the roster checks below do not read its file too early.
  EXPECT_EQ(member.member->wait_lines(1),
            std::vector<std::string>{"PAIRED: joiner " + joiner.id() + " recorded in subnet 'home'"});
  auto subnets = store::SubnetStore::load_from(joiner.home / "subnet.json");
  ASSERT_EQ(subnets.subnets.size(), 1u);
  // The joiner ends up with the member's own seed and epoch, which is what lets it act as a seed
  // holder afterwards.
  EXPECT_EQ(subnets.subnets[0].seed_hex, proto::hex_encode(member_seed()));
  EXPECT_EQ(subnets.subnets[0].epoch, 4u);
  // Each side must have recorded both machines, itself included.
  for (auto* node : {&member, &joiner}) {
    auto roster = store::RosterStore::load_from(node->home / "roster.json");
    EXPECT_TRUE(roster.find_member("home", member.id())) << node->home.path();
    EXPECT_TRUE(roster.find_member("home", joiner.id())) << node->home.path();
  }
  auto addrs = store::PeerAddrStore::load_from(joiner.home / "peer-addrs.json");
  ASSERT_TRUE(addrs.addrs.contains(member.id()));
  EXPECT_TRUE(proto::PeerAddr::from_value(addrs.addrs.at(member.id())));
}

TEST_F(PairingOverQuic, AWrongCodeFailsTwiceThenTheBlockRefusesEvenTheRightCode) {
  // The member's clock moves one second per ceremony for the first two, so
  // the retry is admitted; then it stands still inside the block.
  auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Successive reads give kClock, kClock + 1, kClock + 1 and so on, because the counter is capped
  // at 1. It is atomic and shared because the member reads the clock outside the test's thread.
  member.member->deps.ceremony_clock = [reads] { return kClock + std::min<std::uint64_t>(reads->fetch_add(1), 1); };
  const std::string member_roster_before = kyt::testing::read_file(member.home / "roster.json");
  PairingSettings settings = joiner.settings([] { return kClock; });
  settings.retry_pause = std::chrono::milliseconds(200);
  QuicPairingService service(settings);
  // The real code could happen to be "000000", in which case another value is needed for the
  // attempt to fail.
  const std::string wrong = code() == "000000" ? "111111" : "000000";

  EXPECT_EQ(broker.ask(joiner.host, service, "pair-join", join_payload(wrong, member.addr())),
            R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j");
  const std::string fail_line = "PAIRING_ATTEMPT_FAIL: key confirmation failed — pairing aborted";
  // One request produced two failed ceremonies: the first attempt and the automatic retry. The
  // joiner hears of them as a single wrong-code answer.
  EXPECT_EQ(member.member->wait_lines(2), (std::vector<std::string>{fail_line, fail_line}));
  // A failed confirmation must leave no trace: the member's roster is unchanged byte for byte, and
  // the joiner has none of the three files a successful join writes.
  EXPECT_EQ(kyt::testing::read_file(member.home / "roster.json"), member_roster_before);
  EXPECT_FALSE(std::filesystem::exists(joiner.home / "subnet.json"));
  EXPECT_FALSE(std::filesystem::exists(joiner.home / "roster.json"));
  EXPECT_FALSE(std::filesystem::exists(joiner.home / "peer-addrs.json"));

  // The member's clock has stopped, so the remaining time stays at 2 seconds and the same text
  // fits both requests below.
  const std::string limited =
      R"({"ok":false,"class":"rate-limited","retry_after_secs":2,"detail":"rate-limited — retry in 2s"})";
  EXPECT_EQ(broker.ask(joiner.host, service, "pair-join", join_payload(wrong, member.addr())), limited);
  // The refusal comes before the code is judged, so the correct code gets the same answer as the
  // wrong one.
  EXPECT_EQ(broker.ask(joiner.host, service, "pair-join", join_payload(code(), member.addr())), limited);
  EXPECT_FALSE(std::filesystem::exists(joiner.home / "subnet.json"));
}

TEST_F(PairingOverQuic, TheJoinersBoundEndsAStalledCeremony) {
  // A seed holder that takes the stream and never answers.
  auto bare = net::Endpoint::bind(proto::generate_signing_key().secret_bytes(), {std::string(net::ALPN_PAIR)},
                                  {*proto::SocketAddr::parse("127.0.0.1:0")}, net::quic_transport_config());
  ASSERT_TRUE(bare);
  // The thread takes its own copy of the endpoint handle. Each wait has a limit of 10 seconds, so
  // the thread ends, and the join below returns, even if the joiner never connects.
  std::thread hold([b = *bare] {
    auto conn = b->accept(net::Clock::now() + std::chrono::seconds(10));
    if (!conn) return;
    (void)conn->accept_stream(net::Clock::now() + std::chrono::seconds(10));
    (void)conn->wait_closed(net::Clock::now() + std::chrono::seconds(10));
  });
  PairingSettings settings = joiner.settings([] { return kClock; });
  settings.attempt_bound = std::chrono::milliseconds(300);
  QuicPairingService service(settings);
  // The bare endpoint has no PairNode to describe it, so its address is put together from its key
  // and the loopback ports it is bound to.
  proto::PeerAddr to{proto::PeerNodeId{(*bare)->id()}, {}};
  for (const auto& s : (*bare)->bound_addrs()) to.addrs.insert(s);
  // The 300 ms bound shows up as 0.3s in the text.
  EXPECT_EQ(broker.ask(joiner.host, service, "pair-join", join_payload(code(), to)),
            R"({"ok":false,"class":"other","detail":"ceremony exceeded 0.3s"})");
  // A std::thread destroyed while still joinable terminates the program, so it is joined before
  // leaving the test.
  hold.join();
}

TEST_F(PairingOverQuic, AJoinerThatStallsIsCutOffByTheMembersBoundAndLeftInProgress) {
  // Much shorter than the 10 second deadline of the hand-driven joiner below, so it is the member
  // that gives up first.
  member.member->deps.ceremony_bound = std::chrono::milliseconds(300);
  auto bare = net::Endpoint::bind(proto::generate_signing_key().secret_bytes(), {std::string(net::ALPN_PAIR)},
                                  {*proto::SocketAddr::parse("127.0.0.1:0")}, net::quic_transport_config());
  ASSERT_TRUE(bare);
  const auto deadline = net::Clock::now() + std::chrono::seconds(10);
  // The joiner's messages are sent by hand because the pairing service would carry the ceremony
  // through, while this test has to stop in the middle.
  auto conn = (*bare)->connect(member.host->endpoint()->bound_addrs().at(0), member.host->endpoint()->id(),
                               std::string(net::ALPN_PAIR), deadline);
  ASSERT_TRUE(conn) << conn.error().text;
  pairing::QuicPairLink link(*conn, deadline);
  auto io = link.open_stream();
  ASSERT_TRUE(io);
  // Hello and a key-exchange message, then nothing: the member admits the
  // attempt and waits for the confirmation.
  ASSERT_TRUE(pairing::send_pair_frame(**io, pairing::PairHello{"home", kClock / 30, std::nullopt}));
  auto announce = pairing::read_pair_frame(**io);
  ASSERT_TRUE(announce);
  ASSERT_TRUE(std::holds_alternative<pairing::PairAnnounce>(*announce));
  // The epoch comes from the member's announcement, the step is the one sent in the hello, and the
  // initiator's key stands before the responder's.
  const pairing::PairContext context{"home", std::get<pairing::PairAnnounce>(*announce).epoch, kClock / 30,
                                     (*bare)->id(), member.host->endpoint()->id()};
  // The code need not be right: a wrong one would be noticed at the confirmation, which is never
  // sent.
  pairing::InitiatorPake pake = pairing::spake_start_initiator(context, "000000");
  pairing::PairSpake1 spake1;
  spake1.msg.assign(pake.message.begin(), pake.message.end());
  ASSERT_TRUE(pairing::send_pair_frame(**io, spake1));
  EXPECT_EQ(member.member->wait_lines(1), std::vector<std::string>{"PAIRING_TIMEOUT: ceremony exceeded 0.3s"});
  const auto entry = member.member->rate_entry("home");
  ASSERT_TRUE(entry);
  // The timed-out attempt is not counted as a failure, yet its entry stays marked as in progress.
  EXPECT_TRUE(entry->in_progress);
  EXPECT_EQ(entry->failures, 0u);
}

}  // namespace
}  // namespace kyt::daemon
