// Pairing between two running daemons: one data home holds a subnet, the
// other joins it with the code and the member's address, and then dials the
// member as a subnet peer. A wrong code fails both ceremonies of a join,
// changes no file, and then the member's back-off refuses every code. Both
// daemons run in this test program's private network namespace with only
// its loopback up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <sodium.h>

#include <fmt/format.h>

#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-identity/peer_addr_store.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-json/json_codec.h"
#include "kyt-json/json_reader.h"
#include "kyt-net/endpoint_bind.h"
#include "kyt-net/quic_endpoint.h"
#include "kyt-pairing/pair_frame.h"
#include "kyt-pairing/pair_link.h"
#include "kyt-pairing/totp.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt {
namespace {

using daemon::BrokerClient;
using namespace std::chrono_literals;

std::size_t count_apart(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The files a pairing may change, by name.
std::map<std::string, std::string> pairing_files(const testing::DaemonHome& home) {
  std::map<std::string, std::string> out;
  for (const char* f : {"subnet.json", "roster.json", "peer-addrs.json"}) {
    const auto p = home.identity() / f;
    out[f] = std::filesystem::exists(p) ? testing::read_file(p) : "<absent>";
  }
  return out;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class PairJoinDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
    store::SubnetStore subnets;
    ASSERT_TRUE(subnets.create("home"));
    held = *subnets.find("home");
    std::filesystem::create_directories(member.identity());
    ASSERT_TRUE(subnets.save_to(member.identity() / "subnet.json"));
    member.start();
    joiner.start();
    member_id = member.id();
    joiner_id = joiner.id();
    ASSERT_FALSE(member_id.empty());
    ASSERT_FALSE(joiner_id.empty());
  }
  std::string code_at(std::uint64_t step) const {
    return pairing::code_for_step(std::span<const std::uint8_t, 20>(*held.seed_bytes()), step);
  }
  proto::PairJoinReq join_request(std::string code) { return {"home", std::move(code), member.dial_addr()}; }

  testing::DaemonHome member{"alpha"}, joiner{"beta"};  // the first one moves this program into its own namespace
  store::SubnetRecord held;
  std::string member_id, joiner_id;
};

TEST_F(PairJoinDaemons, TheCodeJoinsTheSecondHomeWhichThenDialsTheMember) {
  auto reply = joiner.client().pair_join(join_request(code_at(unix_now() / 30)));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::to_string(*reply), R"({"ok":true,"detail":"joined subnet 'home'"})") << member.log() << joiner.log();

  const store::SubnetStore joined = store::SubnetStore::load_from(joiner.identity() / "subnet.json");
  const store::SubnetRecord* got = joined.find("home");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->seed_hex, held.seed_hex);
  EXPECT_EQ(got->epoch, held.epoch);
  const std::string paired = "PAIRED: joiner " + joiner_id + " recorded in subnet 'home'";
  ASSERT_TRUE(testing::eventually([&] { return member.log().find(paired) != std::string::npos; })) << member.log();
  for (const testing::DaemonHome* home : {&member, &joiner}) {
    const store::RosterStore roster = store::RosterStore::load_from(home->identity() / "roster.json");
    EXPECT_TRUE(roster.is_member("home", member_id)) << home->computer;
    EXPECT_TRUE(roster.is_member("home", joiner_id)) << home->computer;
  }
  const auto addrs = store::PeerAddrStore::load_from(joiner.identity() / "peer-addrs.json").addrs;
  ASSERT_TRUE(addrs.contains(member_id));
  const auto recorded = proto::PeerAddr::from_value(addrs.at(member_id));
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(recorded->addrs.empty());

  // Now a subnet peer: the dial passes the membership proof.
  const std::uint64_t before = member.conn_count();
  auto dialed = joiner.client().net_dial(member.dial_addr());
  ASSERT_TRUE(dialed) << dialed.error().message << "\n" << member.log() << joiner.log();
  EXPECT_EQ(dialed->remote_id_hex, member_id);
  EXPECT_TRUE(testing::eventually([&] { return member.conn_count() > before; })) << member.log();
}

// A code read just before it rotated: the joiner's first ceremony claims the
// new step and fails its confirmation, and its retry against the step before
// pairs. The join never failed, so the member tells the pairing alone.
TEST_F(PairJoinDaemons, ACodeThatRotatedAsItWasTypedPairsWithoutAFailureLine) {
  // Clear of a step's last seconds, so both ceremonies of the join read
  // their clock in the same step.
  while (unix_now() % 30 > 20) std::this_thread::sleep_for(500ms);
  auto reply = joiner.client().pair_join(join_request(code_at(unix_now() / 30 - 1)));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::to_string(*reply), R"({"ok":true,"detail":"joined subnet 'home'"})") << member.log() << joiner.log();
  EXPECT_TRUE(testing::eventually([&] {
    return joiner.log().find("(code had just rotated — accepted against the previous step)") != std::string::npos;
  })) << joiner.log();
  const std::string paired = "PAIRED: joiner " + joiner_id + " recorded in subnet 'home'";
  ASSERT_TRUE(testing::eventually([&] { return member.log().find(paired) != std::string::npos; })) << member.log();
  EXPECT_EQ(count_apart(member.log(), "PAIRING_ATTEMPT_FAIL"), 0U) << member.log();
}

TEST_F(PairJoinDaemons, AWrongCodeFailsTwiceChangesNothingAndThenEveryCodeIsHeldOff) {
  const std::uint64_t step = unix_now() / 30;
  // Wrong for every step the ceremony may claim.
  std::string wrong = "000000";
  for (int n = 0; n <= 9; ++n) {
    wrong = std::string(6, static_cast<char>('0' + n));
    if (wrong != code_at(step - 1) && wrong != code_at(step) && wrong != code_at(step + 1) &&
        wrong != code_at(step + 2))
      break;
  }
  const auto member_files = pairing_files(member);
  const auto joiner_files = pairing_files(joiner);
  BrokerClient client = joiner.client();

  auto first = client.pair_join(join_request(wrong));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(json::to_string(*first),
            R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j")
      << member.log();
  const std::string fail_line = "PAIRING_ATTEMPT_FAIL: key confirmation failed — pairing aborted";
  EXPECT_TRUE(testing::eventually([&] { return count_apart(member.log(), fail_line) >= 2; })) << member.log();
  EXPECT_EQ(count_apart(member.log(), fail_line), 2U) << member.log();
  EXPECT_EQ(pairing_files(member), member_files);
  EXPECT_EQ(pairing_files(joiner), joiner_files);

  // The next guess meets the back-off of two failures (2 s from the last
  // attempt). On a machine slow enough to outlast it, the guess fails one
  // more ceremony and the back-off doubles, so keep guessing until held off.
  std::optional<proto::PairJoinReply> held_off;
  for (int i = 0; i < 5 && !held_off; ++i) {
    auto r = client.pair_join(join_request(wrong));
    ASSERT_TRUE(r) << r.error().message;
    if (r->klass == std::optional<std::string>("rate-limited")) {
      held_off = *r;
    } else {
      EXPECT_EQ(r->klass, std::optional<std::string>("wrong-code"));
    }
  }
  ASSERT_TRUE(held_off) << member.log();
  const std::size_t failures = count_apart(member.log(), fail_line);
  EXPECT_FALSE(held_off->ok);
  ASSERT_TRUE(held_off->retry_after_secs);
  EXPECT_GE(*held_off->retry_after_secs, 1U);
  EXPECT_LE(*held_off->retry_after_secs, std::uint64_t{1} << (failures - 1));
  EXPECT_EQ(held_off->detail, "rate-limited — retry in " + std::to_string(*held_off->retry_after_secs) + "s");

  // The right code during the block is held off the same way.
  auto right = client.pair_join(join_request(code_at(unix_now() / 30)));
  ASSERT_TRUE(right) << right.error().message;
  EXPECT_FALSE(right->ok);
  EXPECT_EQ(right->klass, std::optional<std::string>("rate-limited")) << json::to_string(*right);
  EXPECT_EQ(pairing_files(member), member_files);
  EXPECT_EQ(pairing_files(joiner), joiner_files);
  EXPECT_EQ(member.log().find("PAIRED:"), std::string::npos);
}

// Strangers with throwaway keys that open pairing connections and say
// nothing (no stream, or a stream with half a frame) never hold the member's
// one ceremony: a joiner pairs at once while they are all still open.
TEST_F(PairJoinDaemons, SilentPairingConnectionsOfStrangersDoNotHoldTheGate) {
  auto member_key = proto::verifying_key_from_hex(member_id);
  ASSERT_TRUE(member_key);
  std::vector<std::shared_ptr<net::Endpoint>> strangers;
  std::vector<std::shared_ptr<net::Connection>> silent;
  std::vector<std::shared_ptr<net::Stream>> half_said;
  for (int i = 0; i < 4; ++i) {
    proto::KeyBytes secret;
    randombytes_buf(secret.data(), secret.size());
    auto ep = net::Endpoint::bind(secret, {std::string(net::ALPN_PAIR)}, {*proto::SocketAddr::parse("127.0.0.1:0")},
                                  net::quic_transport_config());
    ASSERT_TRUE(ep) << ep.error();
    strangers.push_back(*ep);
    auto conn = (*ep)->connect(*proto::SocketAddr::parse("127.0.0.1:" + member.v4_port()), member_key->bytes(),
                               std::string(net::ALPN_PAIR), std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(conn) << conn.error().text;
    silent.push_back(*conn);
    if (i % 2 == 0) continue;
    auto stream = (*conn)->open_stream(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(stream);
    const std::uint8_t half_length[2] = {0, 0};
    ASSERT_TRUE((*stream)->write(half_length, std::chrono::steady_clock::now() + 10s));
    half_said.push_back(*stream);
  }
  std::this_thread::sleep_for(500ms);  // the member has taken every silent connection in

  BrokerClient client = joiner.client();
  auto joined = client.pair_join(join_request(code_at(unix_now() / 30)));
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_TRUE(joined->ok) << json::to_string(*joined) << "\n" << member.log();
  // The member logs the pairing once its roster is saved, which may come
  // after the joiner has its answer.
  const std::string paired = "PAIRED: joiner " + joiner_id;
  EXPECT_TRUE(testing::eventually([&] { return member.log().find(paired) != std::string::npos; })) << member.log();
}

// Strangers from 50 source addresses that each say a valid Hello and then
// try no code neither hold the member's one ceremony nor count as failed
// attempts: a joiner pairs while they all wait, and once their time to try
// a code has passed the member has refused nobody as busy or backed off.
TEST_F(PairJoinDaemons, StrangersThatOnlySayHelloFromManyAddressesDoNotKeepAJoinerOut) {
  auto member_key = proto::verifying_key_from_hex(member_id);
  ASSERT_TRUE(member_key);
  const auto deadline = [] { return std::chrono::steady_clock::now() + 20s; };
  struct Stranger {
    std::shared_ptr<net::Endpoint> ep;
    std::shared_ptr<net::Connection> conn;
    std::shared_ptr<pairing::PairStreamIo> io;
  };
  // The member's threads: each waiting stranger holds at most one, and they
  // come back once the strangers' time to try a code has passed.
  const std::string member_pid = testing::read_file(member.env.kyt_home() / "daemon.pid");
  const auto threads = [&]() -> long {
    const std::string status = testing::read_file("/proc/" + member_pid + "/status");
    const auto at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 8));
  };
  const long before = threads();
  ASSERT_GT(before, 0);
  std::vector<Stranger> strangers;
  const std::uint64_t step = unix_now() / 30;
  for (int i = 0; i < 50; ++i) {
    proto::KeyBytes secret;
    randombytes_buf(secret.data(), secret.size());
    auto ep = net::Endpoint::bind(secret, {std::string(net::ALPN_PAIR)},
                                  {*proto::SocketAddr::parse(fmt::format("127.0.0.{}:0", 10 + i))},
                                  net::quic_transport_config());
    ASSERT_TRUE(ep) << ep.error();
    auto conn = (*ep)->connect(*proto::SocketAddr::parse("127.0.0.1:" + member.v4_port()), member_key->bytes(),
                               std::string(net::ALPN_PAIR), deadline());
    ASSERT_TRUE(conn) << conn.error().text;
    pairing::QuicPairLink link(*conn, deadline());
    auto io = link.open_stream();
    ASSERT_TRUE(io) << io.error();
    ASSERT_TRUE(pairing::send_pair_frame(**io, pairing::PairHello{"home", step, std::nullopt}));
    strangers.push_back({*ep, *conn, *io});
  }
  // Each stranger is answered, and so waits in the ceremony's first steps.
  for (auto& s : strangers) {
    auto announce = pairing::read_pair_frame(*s.io);
    ASSERT_TRUE(announce) << announce.error().message() << "\n" << member.log();
    EXPECT_TRUE(std::holds_alternative<pairing::PairAnnounce>(*announce));
  }

  EXPECT_LT(threads(), before + 50 + 40);

  BrokerClient client = joiner.client();
  auto joined = client.pair_join(join_request(code_at(unix_now() / 30)));
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_TRUE(joined->ok) << json::to_string(*joined) << "\n" << member.log();
  EXPECT_TRUE(testing::eventually([&] { return count_apart(member.log(), "no key exchange in time") >= 50; }))
      << member.log();
  strangers.clear();
  EXPECT_TRUE(testing::eventually([&] { return threads() < before + 20; })) << threads() << " from " << before;
  EXPECT_EQ(member.log().find("rate-limited"), std::string::npos) << member.log();
  EXPECT_EQ(member.log().find("PAIRING_TIMEOUT"), std::string::npos) << member.log();
}

// A code that is not six digits is refused by the joiner itself: no
// ceremony runs, so the member counts no failure and the right code then
// pairs at once.
TEST_F(PairJoinDaemons, ACodeThatIsNotSixDigitsNeverReachesTheMember) {
  BrokerClient client = joiner.client();
  for (const std::string bad : {"12345", "1234567", "12a456", ""}) {
    auto r = client.pair_join(join_request(bad));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(json::to_string(*r), R"j({"ok":false,"class":"other","detail":"pairing code must be exactly 6 digits"})j")
        << bad;
  }
  auto right = client.pair_join(join_request(code_at(unix_now() / 30)));
  ASSERT_TRUE(right) << right.error().message;
  EXPECT_TRUE(right->ok) << json::to_string(*right) << member.log();
  EXPECT_EQ(count_apart(member.log(), "PAIRING_ATTEMPT_FAIL"), 0U) << member.log();
}

}  // namespace
}  // namespace kyt
