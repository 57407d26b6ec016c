// The broker's pairing operations through dispatch_net_op with a scripted
// pairing service, a meet table on a test clock, and the answers read back
// as frames from a real socket pair.
#include "kyt-broker/broker_pair_ops.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <deque>

#include "kyt-broker/broker_net_ops.h"
#include "kyt-json/json_reader.h"
#include "kyt-nethost/net_host_fake.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/node_key.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

using proto::Envelope;
using Time = std::chrono::steady_clock::time_point;

// A new key on each call, so two members differ, and the id is a valid key that yields a hex text.
proto::PeerAddr member_addr() {
  proto::PeerAddr addr;
  addr.id.bytes = proto::generate_signing_key().verifying_key().bytes();
  return addr;
}

// Answers scripted in order; records what it was asked.
class ScriptedPairing : public PairingService {
 public:
  std::deque<std::expected<std::vector<proto::PeerAddr>, PairJoinClass>> meets;
  std::deque<std::expected<std::string, PairJoinClass>> ceremonies;
  struct Ceremony {
    std::string subnet, code;
    std::vector<proto::PeerAddr> responders;
  };
  // Each ceremony call is noted before the script is read, so the size of this list shows whether
  // a request reached the service at all, even when no outcome was scripted.
  std::vector<Ceremony> asked;

  std::expected<std::vector<proto::PeerAddr>, PairJoinClass> join_pair_meet(NetHost&, std::string_view,
                                                                            bool) override {
    // An empty script answers a failure, because front() on an empty deque is undefined. The test
    // then sees an unexpected reply instead of a crash.
    if (meets.empty()) return std::unexpected(PairJoinClass::other("unscripted meet"));
    auto out = meets.front();
    meets.pop_front();
    return out;
  }
  std::expected<std::string, PairJoinClass> join_pair_ceremony(
      NetHost&, std::string_view subnet, std::string_view code,
      const std::vector<proto::PeerAddr>& responders) override {
    asked.push_back({std::string(subnet), std::string(code), responders});
    if (ceremonies.empty()) return std::unexpected(PairJoinClass::other("unscripted ceremony"));
    auto out = ceremonies.front();
    ceremonies.pop_front();
    return out;
  }
};

// Holds the state that outlives a single request: the meet table, the id counter and the scripted
// service. Each ask() builds a new context around them, so a later request sees what an earlier
// one left behind.
class PairOpsTest : public ::testing::Test {
 protected:
  // The table's clock reads now_ through the fixture, so time stands still until a test adds to
  // now_.
  PairOpsTest() : meets_([this] { return now_; }) {
    auto ledger = OpLedger::open(dir_ / "daemon-effects.log");
    EXPECT_TRUE(ledger);
    ledger_ = std::move(*ledger);
    auto pair = platform::local_stream_pair();
    EXPECT_TRUE(pair);
    // The operations write into the first end of the pair and ask() reads the frames from the
    // second.
    writer_ = std::make_shared<ConnWriter>(std::move(pair->first));
    client_.emplace(std::move(pair->second));
  }

  // Sends one request and returns the single frame that answered it.
  std::string ask(std::string kind, std::string_view payload) {
    auto value = json::parse(payload);
    EXPECT_TRUE(value) << payload;
    NetOpContext ctx{host_, *ledger_, writer_, streams_, presence_, meets_, next_session_id_, &pairing_};
    // True means that the dispatcher knew the kind. It is expected even when the answer is an
    // error.
    EXPECT_TRUE(dispatch_net_op(Envelope::make(std::move(kind), std::move(*value)), ctx));
    pollfd p{client_->fd(), POLLIN, 0};
    // The timeout is zero, so the answer has to be in the socket by the time the dispatch returns.
    // Otherwise the marker text fails the caller's comparison.
    if (::poll(&p, 1, 0) <= 0) return "<no frame>";
    auto frame = proto::read_ipc_frame(*client_);
    EXPECT_TRUE(frame);
    // Nothing more may be readable, which proves that the request was answered by exactly one
    // frame.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    return frame ? frame->serialize() : "<read error>";
  }

  // Builds the whole expected frame as text, so comparisons also fix the order of the fields and
  // the absence of empty ones.
  static std::string joined(std::string_view payload) {
    return R"({"protocol_version":1,"kind":"pair-joined","payload":)" + std::string(payload) + "}";
  }

  // Expected for meets that ran out of time and for those already used up.
  static constexpr std::string_view kExpired =
      R"({"ok":false,"class":"other","detail":"the meet expired (the 5-minute wait-for-code window lapsed) )"
      R"(— re-run `kyt subnet join`"})";

  kyt::testing::TempDir dir_;
  // Moved only by the tests, so the five-minute limit is checked without waiting.
  Time now_{std::chrono::hours(1)};
  MeetTable meets_;
  std::unique_ptr<OpLedger> ledger_;
  std::shared_ptr<FakeNetHost> host_ = std::make_shared<FakeNetHost>();
  ScriptedPairing pairing_;
  ConnWriterPtr writer_;
  std::optional<platform::LocalStream> client_;
  std::vector<std::uint64_t> streams_;
  bool presence_ = false;
  // The first meet of each test gets id 41, the next one 42.
  std::atomic<std::uint64_t> next_session_id_{41};
};

// The rate-limited class appears twice: with 7 seconds the field and the wait are in the reply,
// and without a number the field is left out and the detail text changes.
TEST(PairJoinReplies, EveryClassHasItsFields) {
  const std::vector<std::pair<PairJoinClass, std::string>> cases = {
      {PairJoinClass::no_seed_holder("3 attempts"),
       R"({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: 3 attempts"})"},
      {PairJoinClass::wrong_code(),
       R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
      {PairJoinClass::rate_limited(7),
       R"({"ok":false,"class":"rate-limited","retry_after_secs":7,"detail":"rate-limited — retry in 7s"})"},
      {PairJoinClass::rate_limited(std::nullopt),
       R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
      {PairJoinClass::unknown_subnet("lab"),
       R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'lab'"})"},
      {PairJoinClass::clock_skew(),
       R"({"ok":false,"class":"clock-skew","detail":"TOTP step rejected — check this machine's clock"})"},
      {PairJoinClass::other("boom"), R"({"ok":false,"class":"other","detail":"boom"})"},
  };
  for (const auto& [failure, payload] : cases) {
    EXPECT_EQ(pair_join_failure_reply(failure).serialize(),
              R"({"protocol_version":1,"kind":"pair-joined","payload":)" + payload + "}");
  }
  EXPECT_EQ(pair_join_success_reply("joined subnet 'lab'").serialize(),
            R"({"protocol_version":1,"kind":"pair-joined","payload":{"ok":true,"detail":"joined subnet 'lab'"}})");
}

// Every machine that answered the meet is kept, and each code submitted is
// tried with all of them (one may be busy, or of another subnet of the
// name); the person is shown the first.
TEST_F(PairOpsTest, WrongCodeKeepsTheMeetAndSuccessEndsIt) {
  // Two members, so the test can tell passing the full list from passing only the one shown.
  const std::vector<proto::PeerAddr> members{member_addr(), member_addr()};
  pairing_.meets.push_back(members);
  EXPECT_EQ(ask("pair-meet", R"({"subnet":"lab","verbose":true})"),
            R"({"protocol_version":1,"kind":"met-member","payload":{"session_id":41,"member_hex":")" +
                members[0].id.hex() + R"("}})");
  EXPECT_EQ(next_session_id_, 42u);

  // The outcomes are used in order: the first code submitted is refused and the second succeeds.
  pairing_.ceremonies.push_back(std::unexpected(PairJoinClass::wrong_code()));
  pairing_.ceremonies.push_back(std::string("joined subnet 'lab'"));
  EXPECT_EQ(ask("pair-code-submit", R"({"session_id":41,"code":"111111"})"),
            joined(R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"));
  // The meet expires 300 seconds after it was made, so one second is left. The wrong code before
  // this did not extend it.
  now_ += std::chrono::seconds(299);
  EXPECT_EQ(ask("pair-code-submit", R"({"session_id":41,"code":"222222"})"),
            joined(R"({"ok":true,"detail":"joined subnet 'lab'"})"));
  ASSERT_EQ(pairing_.asked.size(), 2u);
  EXPECT_EQ(pairing_.asked[1].subnet, "lab");
  EXPECT_EQ(pairing_.asked[1].code, "222222");
  EXPECT_EQ(pairing_.asked[0].responders, members);
  EXPECT_EQ(pairing_.asked[1].responders, members);
  // Time has not moved since the success, so the entry is missing because the success removed it,
  // not because it expired.
  EXPECT_EQ(ask("pair-code-submit", R"({"session_id":41,"code":"222222"})"), joined(kExpired));
  // Still two: without a meet, the code never reaches the ceremony.
  EXPECT_EQ(pairing_.asked.size(), 2u);
}

TEST_F(PairOpsTest, MeetsExpireAndOtherFailuresEndThem) {
  pairing_.meets.push_back(std::vector{member_addr()});
  pairing_.meets.push_back(std::vector{member_addr()});
  ask("pair-meet", R"({"subnet":"lab"})");  // meet 41
  now_ += std::chrono::seconds(100);
  ask("pair-meet", R"({"subnet":"lab"})");  // meet 42
  // The clock is now 300 seconds past the start. Meet 41 expires at 300 and meet 42, made at 100,
  // at 400.
  now_ += std::chrono::seconds(200);        // 41 is due, 42 is not
  EXPECT_EQ(ask("pair-code-submit", R"({"session_id":41,"code":"1"})"), joined(kExpired));
  // The lookup itself erased 41, leaving 42.
  EXPECT_EQ(meets_.size(), 1u);

  // Unlike a wrong code, a rate limit ends the meet, so the table is empty after this reply.
  pairing_.ceremonies.push_back(std::unexpected(PairJoinClass::rate_limited(30)));
  EXPECT_EQ(ask("pair-code-submit", R"({"session_id":42,"code":"1"})"),
            joined(R"({"ok":false,"class":"rate-limited","retry_after_secs":30,)"
                   R"("detail":"rate-limited — retry in 30s"})"));
  EXPECT_EQ(meets_.size(), 0u);

  // A later meet sweeps entries whose time has come.
  pairing_.meets.push_back(std::vector{member_addr()});
  pairing_.meets.push_back(std::vector{member_addr()});
  ask("pair-meet", R"({"subnet":"lab"})");  // 43
  // Exactly the lifetime, so the expiry of 43 equals the current time. The sweep takes it because
  // it compares with "at or before".
  now_ += kMeetLifetime;
  ask("pair-meet", R"({"subnet":"lab"})");  // 44, sweeps 43
  // Only 44 is left. size() does not sweep, so 43 must have gone during the insert.
  EXPECT_EQ(meets_.size(), 1u);
}

TEST_F(PairOpsTest, MeetFailuresAndOddMembers) {
  pairing_.meets.push_back(std::unexpected(PairJoinClass::no_seed_holder("1 attempt in 75s")));
  EXPECT_EQ(ask("pair-meet", R"({"subnet":"lab"})"),
            joined(R"({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: 1 attempt in 75s"})"));
  EXPECT_EQ(meets_.size(), 0u);
  // The failed meet took no id, which is why the next one below is still 41.
  EXPECT_EQ(next_session_id_, 41u);

  // A member id that is no Ed25519 key still makes a meet, with an empty hex.
  proto::PeerAddr odd;
  // Tries ids made of one repeated byte until one is refused as a key, so the test need not rely
  // on a particular value.
  for (int b = 0; b < 256; ++b) {
    odd.id.bytes.fill(static_cast<std::uint8_t>(b));
    if (!proto::verifying_key_from_bytes(odd.id.bytes)) break;
  }
  // Stops the test if the loop ran through all 256 values without finding such an id.
  ASSERT_FALSE(proto::verifying_key_from_bytes(odd.id.bytes));
  pairing_.meets.push_back(std::vector{odd});
  EXPECT_EQ(ask("pair-meet", R"({"subnet":"lab"})"),
            R"({"protocol_version":1,"kind":"met-member","payload":{"session_id":41,"member_hex":""}})");
  EXPECT_EQ(meets_.size(), 1u);
}

TEST_F(PairOpsTest, PairJoinPassesTheResponderAddress) {
  const auto member = member_addr();
  pairing_.ceremonies.push_back(std::string("joined subnet 'lab'"));
  pairing_.ceremonies.push_back(std::unexpected(PairJoinClass::unknown_subnet("lab")));
  EXPECT_EQ(ask("pair-join", R"({"subnet":"lab","code":"123456","responder_addr":)" + member.serialize() + "}"),
            joined(R"({"ok":true,"detail":"joined subnet 'lab'"})"));
  // Null is accepted as no address, and the ceremony still runs with an empty list.
  EXPECT_EQ(ask("pair-join", R"({"subnet":"lab","code":"123456","responder_addr":null})"),
            joined(R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'lab'"})"));
  ASSERT_EQ(pairing_.asked.size(), 2u);
  EXPECT_EQ(pairing_.asked[0].responders, std::vector{member});
  EXPECT_TRUE(pairing_.asked[1].responders.empty());
  // An address that does not parse gives an "error" frame, not a "pair-joined" one. Only the start
  // is compared, as the rest is the parser's own message.
  EXPECT_TRUE(ask("pair-join", R"({"subnet":"lab","code":"1","responder_addr":{"id":"zz"}})")
                  .starts_with(R"({"protocol_version":1,"kind":"error","payload":{"message":"bad pair-join )"
                               R"(responder_addr: )"));
  // The payload is refused before any meet is looked up, so the answer names the missing field and
  // not an expired meet.
  EXPECT_TRUE(ask("pair-code-submit", R"({"code":"1"})")
                  .starts_with(R"({"protocol_version":1,"kind":"error","payload":{"message":"bad )"
                               R"(pair-code-submit payload: missing field `session_id`"})"));
  // Neither bad request reached the ceremony.
  EXPECT_EQ(pairing_.asked.size(), 2u);
  // The one-step join leaves nothing in the meet table, whether it succeeds or fails.
  EXPECT_EQ(meets_.size(), 0u);
}

}  // namespace
}  // namespace kyt::daemon
