// The seed holder's side against a real joiner and against scripted ones
// over in-memory links, and the rate table's back-off.
#include "kyt-pairing/pair_responder.h"

#include <gtest/gtest.h>

#include <future>

#include "kyt-pairing/pair_joiner.h"
#include "kyt-pairing/pair_test_support.h"

namespace kyt::pairing {
namespace {

using namespace testing;

// What one scripted attempt led to: the responder's own result, and the names of the frames it
// sent back, in order. An Abort is shown as reason/value, so a Busy refusal reads "Abort 1/0".
struct Responded {
  std::expected<PairedJoiner, PairError> result;
  std::vector<std::string> sent;
};

// Each test gets fresh keys for both nodes, one served subnet and an empty rate table, so no
// back-off carries over from another test.
class ResponderTest : public ::testing::Test {
 protected:
  Node joiner, responder;
  std::vector<store::SubnetRecord> subnets{home_record()};
  store::RosterStore roster;
  PairRateLimit table;

  ResponderTest() {
    roster.members.push_back({responder.hex(), "home", "desk", "m1", *json::parse(R"({"id":"x","addrs":[]})"), "5", 1});
    // This row is there to be left out: the node holds it, but a handover for "home" may carry
    // only the row above and the tombstone below.
    roster.members.push_back({"other", "work", "", "", std::nullopt, "5", 0});
    roster.tombstones.push_back({"gone", "home", "9"});
  }

  // Writes `script` (then the end) as the joiner and runs the responder.
  Responded respond_to(std::vector<PairFrame> script, std::uint64_t now = kNow) {
    auto links = memory_link_pair(joiner.id(), responder.id());
    // No second thread is needed here: the joiner's side writes its whole script and ends its
    // stream before the responder starts. The responder then meets either the next scripted frame
    // or the end of the stream.
    auto io = links.joiner->open_stream();
    EXPECT_TRUE(io);
    for (const auto& f : script) EXPECT_TRUE(send_pair_frame(**io, f));
    (void)(*io)->finish();
    auto result = pair_respond(*links.responder, responder.key.verifying_key(), subnets, roster, table, now);
    // Read only after the responder has returned, so the list is complete.
    return {std::move(result), names(read_all(**io))};
  }
};

// Both real sides run against each other. The responder's clock is in step 56,666,667 and the
// Hello claims 56,666,668, a gap of 1, which the window admits. The key exchange then works only
// because the responder derives its code from the claimed step and not from its own clock.
TEST_F(ResponderTest, HandsOverSeedEpochAndTheSubnetsRowsToAJoinerOneStepAhead) {
  auto links = memory_link_pair(joiner.id(), responder.id());
  // The joiner needs a thread of its own, since each side waits for the other's frames in turn.
  auto join = std::async(std::launch::async, [&] {
    // The joiner's clock is one step ahead; its code is that step's.
    return pair_initiate(*links.joiner, joiner.key.verifying_key(), "home", code_at(kStep + 1), kNow + 30, 0,
                         PairIntro{"lap\x1b[2Jtop", "mid\n"});
  });
  auto result = pair_respond(*links.responder, responder.key.verifying_key(), subnets, roster, table, kNow);
  auto seed = join.get();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(seed) << seed.error().message();
  // Only the control characters go: the escape byte is dropped while the printable "[2J" behind it
  // stays, and the line feed after "mid" disappears.
  EXPECT_EQ(*result, (PairedJoiner{joiner.hex(), "home", PairIntro{"lap[2Jtop", "mid"}}));
  const auto expected_seed = test_seed();
  EXPECT_TRUE(std::equal(expected_seed.begin(), expected_seed.end(), seed->seed.span().begin()));
  EXPECT_EQ(seed->epoch, 3u);
  ASSERT_EQ(seed->members.size(), 1u);  // only the subnet's own rows travel
  EXPECT_EQ(seed->members[0].pubkey_hex, responder.hex());
  ASSERT_EQ(seed->tombstones.size(), 1u);
  EXPECT_EQ(seed->tombstones[0].pubkey_hex, "gone");
  // Success leaves no attempt in progress, no block and no failures; kNow remains as the time the
  // attempt was admitted.
  EXPECT_EQ(*table.entry("home"), (PairRateEntry{false, kNow, 0, 0}));
}

// Without an intro the ceremony runs the same way, and the result's intro stays unset rather than
// becoming a pair of empty texts.
TEST_F(ResponderTest, AJoinerWithoutIntroStillGetsTheSeed) {
  auto links = memory_link_pair(joiner.id(), responder.id());
  auto join = std::async(std::launch::async, [&] {
    return pair_initiate(*links.joiner, joiner.key.verifying_key(), "home", code_at(kStep), kNow, 0, std::nullopt);
  });
  auto result = pair_respond(*links.responder, responder.key.verifying_key(), subnets, roster, table, kNow);
  ASSERT_TRUE(join.get());
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->intro);
}

// The joiner's stream when the holder answered and closed its stream before
// the joiner ended its own: ending it fails. With `answer_lost` nothing can
// be read after that either.
class EndRefusedIo final : public PairStreamIo {
 public:
  EndRefusedIo(std::shared_ptr<PairStreamIo> inner, bool answer_lost) : inner_(std::move(inner)), lost_(answer_lost) {}
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
    return inner_->write_all(bytes);
  }
  // The inner stream is not ended, so the responder learns nothing from this call; the refusal
  // exists on the joiner's side alone. Setting ended_ marks the point from which a lost answer
  // makes reads fail.
  std::expected<void, std::string> finish() override {
    ended_ = true;
    return std::unexpected(std::string("stream closed by peer"));
  }
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) override {
    // Reads before the end still pass, so the joiner gets Announce and Spake2 in both modes; what
    // can be lost is the answer to its Confirm.
    if (ended_ && lost_) return std::unexpected(std::string("stream closed by peer"));
    return inner_->read_exact(out);
  }

 private:
  std::shared_ptr<PairStreamIo> inner_;
  bool lost_;
  bool ended_ = false;
};

class EndRefusedLink final : public PairLink {
 public:
  EndRefusedLink(std::shared_ptr<PairLink> inner, bool answer_lost) : inner_(std::move(inner)), lost_(answer_lost) {}
  proto::KeyBytes peer_id() const override { return inner_->peer_id(); }
  std::expected<std::shared_ptr<PairStreamIo>, std::string> accept_stream() override { return inner_->accept_stream(); }
  // The stream is wrapped here because the joiner opens it and the responder accepts it. A failure
  // to open is passed on as it is.
  std::expected<std::shared_ptr<PairStreamIo>, std::string> open_stream() override {
    auto io = inner_->open_stream();
    if (!io) return io;
    return std::make_shared<EndRefusedIo>(std::move(*io), lost_);
  }
  bool bound_expired() const override { return false; }

 private:
  std::shared_ptr<PairLink> inner_;
  bool lost_;
};

// The responder reads nothing after the Confirm, so it succeeds in both rounds whatever becomes of
// the joiner's end. The joiner has to go on to the answer after its end was refused, and fail only
// when the answer cannot be read either.
TEST_F(ResponderTest, AJoinerWhoseEndIsRefusedAfterItsConfirmStillTakesTheAnswer) {
  for (const bool answer_lost : {false, true}) {
    SCOPED_TRACE(answer_lost ? "no answer" : "answered");
    table = PairRateLimit();
    auto links = memory_link_pair(joiner.id(), responder.id());
    EndRefusedLink joiner_link(links.joiner, answer_lost);
    auto join = std::async(std::launch::async, [&] {
      return pair_initiate(joiner_link, joiner.key.verifying_key(), "home", code_at(kStep), kNow, 0, std::nullopt);
    });
    auto result = pair_respond(*links.responder, responder.key.verifying_key(), subnets, roster, table, kNow);
    ASSERT_TRUE(result) << result.error().message();
    auto seed = join.get();
    if (answer_lost) {
      ASSERT_FALSE(seed);
      EXPECT_EQ(seed.error().message(), "pairing wire io: stream closed by peer");
    } else {
      ASSERT_TRUE(seed) << seed.error().message();
      EXPECT_EQ(seed->epoch, 3u);
    }
  }
}

// One row of the table below. The script is a function of both nodes because a valid key-exchange
// message is bound to their keys, which are generated anew for the fixture.
struct RefusalCase {
  std::string name;
  std::function<std::vector<PairFrame>(const Node& joiner, const Node& responder)> script;
  std::vector<std::string> sent;
  std::string error;
  bool recorded;  // a failure lands in the rate table
  // A well-formed seed unless a row replaces it. A 20-byte seed takes 40 hex digits, so the rows
  // with 39 make it malformed.
  std::string seed_hex = home_record().seed_hex;
};

// An attempt is admitted, and recorded in the rate table, once the joiner's
// key-exchange message is in: one that ends before it tried no code.
TEST_F(ResponderTest, EveryRefusalAndFailureSendsWhatItShouldAndRecordsOnlyAdmittedAttempts) {
  auto hello = [](std::string subnet, std::uint64_t step) { return PairFrame(PairHello{std::move(subnet), step, {}}); };
  // Moves the frames in one by one, in argument order; a braced list would copy them. Called with
  // nothing it gives an empty script, that is, a stream that ends at once.
  auto frames = [](auto... f) {
    std::vector<PairFrame> out;
    (out.push_back(std::move(f)), ...);
    return out;
  };
  // The rows follow the order of the responder's checks: Hello, subnet, step, seed, key-exchange
  // message, confirmation. An Abort's first number is its reason: 4 for an unknown subnet, 3 for a
  // step outside the window, 5 for a key failure of the responder. The row with both a far step
  // and a malformed seed expects 3, which pins the step check ahead of the seed check.
  const std::vector<RefusalCase> cases = {
      {"first frame not Hello", [&](auto&, auto&) { return frames(PairFrame(PairAnnounce{1})); }, {},
       "pairing wire protocol error: expected Hello, got Announce", false},
      {"stream ends before Hello", [&](auto&, auto&) { return frames(); }, {},
       "pairing wire io: read len: stream finished early", false},
      {"subnet not served", [&](auto&, auto&) { return frames(hello("work", kStep)); }, {"Abort 4/0"},
       "pairing rejected: unknown subnet work", false},
      {"name no subnet may carry", [&](auto&, auto&) { return frames(hello("../home\x07", kStep)); }, {"Abort 4/0"},
       "pairing rejected: unknown subnet ../home", false},
      {"step two ahead", [&](auto&, auto&) { return frames(hello("home", kStep + 2)); }, {"Abort 3/0"},
       "pairing rejected: TOTP step outside the ±1 window", false},
      {"step two behind", [&](auto&, auto&) { return frames(hello("home", kStep - 2)); }, {"Abort 3/0"},
       "pairing rejected: TOTP step outside the ±1 window", false},
      {"stored seed malformed", [&](auto&, auto&) { return frames(hello("home", kStep)); }, {"Abort 5/0"},
       "pairing wire protocol error: stored seed is malformed", false, std::string(39, 'a')},
      {"step checked before the seed", [&](auto&, auto&) { return frames(hello("home", kStep + 2)); },
       {"Abort 3/0"}, "pairing rejected: TOTP step outside the ±1 window", false, std::string(39, 'a')},
      {"Abort instead of Spake1",
       [&](auto&, auto&) { return frames(hello("home", kStep), PairFrame(PairAbort{6, 0})); }, {"Announce"},
       "key confirmation failed — pairing aborted", false},
      {"Confirm instead of Spake1",
       [&](auto&, auto&) { return frames(hello("home", kStep), PairFrame(PairConfirm{})); }, {"Announce"},
       "pairing wire protocol error: expected Spake1, got Confirm", false},
      {"Spake1 the key exchange rejects",
       [&](auto&, auto&) { return frames(hello("home", kStep), PairFrame(PairSpake1{Bytes(32, 1)})); },
       {"Announce", "Abort 5/0"}, "SPAKE2 handshake failed: invalid length", true},
      {"joiner aborts after Spake2",
       [&](const Node& j, const Node& r) {
         // The key-exchange message has to be valid here so that the responder gets as far as
         // sending Spake2; it then meets the Abort while waiting for the Confirm.
         return frames(hello("home", kStep), PairFrame(valid_spake1(j, r, code_at(kStep))), PairFrame(PairAbort{6, 0}));
       },
       {"Announce", "Spake2"}, "key confirmation failed — pairing aborted", true},
      {"Done instead of Confirm",
       [&](const Node& j, const Node& r) {
         return frames(hello("home", kStep), PairFrame(valid_spake1(j, r, code_at(kStep))), PairFrame(PairDone{true}));
       },
       {"Announce", "Spake2"}, "pairing wire protocol error: expected Confirm, got Done", true},
      {"confirmation tag does not verify",
       [&](const Node& j, const Node& r) {
         // The one row in which the responder gets to check a tag. It answers a tag that does not
         // verify with Done false, not with an Abort.
         return frames(hello("home", kStep), PairFrame(valid_spake1(j, r, code_at(kStep))), PairFrame(PairConfirm{}));
       },
       {"Announce", "Spake2", "Done false"}, "key confirmation failed — pairing aborted", true},
      {"stream ends after Spake1",
       [&](const Node& j, const Node& r) {
         // The missing Confirm shows up as a read error. The attempt was admitted and its bound
         // has not run out, so the failure counts against the subnet.
         return frames(hello("home", kStep), PairFrame(valid_spake1(j, r, code_at(kStep))));
       },
       {"Announce", "Spake2"}, "pairing wire io: read len: stream finished early", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows run at the same kNow. A failure recorded by one row blocks the subnet until kNow +
    // 1, so without a fresh table the next row to get as far as the rate check would be refused as
    // rate-limited.
    table = PairRateLimit();
    // Set for each row, so that a malformed seed does not stay behind for the next one.
    subnets[0].seed_hex = c.seed_hex;
    auto out = respond_to(c.script(joiner, responder));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), c.error);
    EXPECT_EQ(out.sent, c.sent);
    const PairRateEntry* e = table.entry("home");
    if (c.recorded) {
      ASSERT_TRUE(e);
      // The first failure costs one second of back-off, counted from the attempt's start.
      EXPECT_EQ(*e, (PairRateEntry{false, kNow, kNow + 1, 1}));
    } else {
      // A missing entry and an untouched one are both accepted: either way no failure and no block
      // were noted.
      EXPECT_TRUE(!e || *e == PairRateEntry{});
    }
  }
}

TEST_F(ResponderTest, BusyAndBackedOffSubnetsAreRefusedWithTheirAbort) {
  auto hello = [&] {
    std::vector<PairFrame> out;
    // (kNow + 61) / 30 is kStep + 2, so one Hello serves all three attempts: at kNow + 59 the
    // responder is in step kStep + 1, a gap of 1, and at kNow + 60 and kNow + 61 it is in kStep +
    // 2 itself.
    out.emplace_back(PairHello{"home", (kNow + 61) / 30, {}});
    // Built for kStep although the Hello claims kStep + 2. The message only has to be well formed,
    // as the script ends before any confirmation could show the mismatch.
    out.emplace_back(valid_spake1(joiner, responder, code_at(kStep)));
    return out;
  };
  // An attempt admitted and then dropped at its bound stays in progress.
  ASSERT_EQ(table.check("home", kNow).kind, PairRateVerdict::Kind::Allowed);
  // After 59 s the dropped attempt still counts as active. Announce goes out all the same, because
  // the rate table is asked only once Spake1 has arrived.
  auto busy = respond_to(hello(), kNow + 59);
  EXPECT_EQ(busy.sent, (std::vector<std::string>{"Announce", "Abort 1/0"}));
  EXPECT_EQ(busy.result.error().message(), "pairing refused: a pairing ceremony is already active for this subnet");
  // At 60 s this very check settles the dropped attempt as a failure: it earns the first back-off,
  // one second, and the new attempt is told to retry in 1 s.
  auto limited = respond_to(hello(), kNow + 60);
  EXPECT_EQ(limited.sent, (std::vector<std::string>{"Announce", "Abort 2/1"}));
  EXPECT_EQ(limited.result.error().message(), "pairing refused: pairing rate-limited — retry in 1s");
  EXPECT_FALSE(table.entry("home")->in_progress);
  // The block has passed a second later: the next attempt is admitted.
  auto admitted = respond_to(hello(), kNow + 61);
  // The script holds no Confirm, so the attempt goes no further; that Spake2 was sent shows that
  // the rate table let it in.
  EXPECT_EQ(admitted.sent, (std::vector<std::string>{"Announce", "Spake2"}));
}

// The back-off is 2 to the power of the failures minus one, capped at 3600 s: the 12th failure
// gives 2048, and the 13th would give 4096 and is cut. The counts 64 and ~0u check that very large
// numbers stay at the cap and do not wrap.
TEST(PairRateLimit, BackOffDoublesToTheHourAndASuccessClearsIt) {
  EXPECT_EQ(pair_backoff_secs(1), 1u);
  EXPECT_EQ(pair_backoff_secs(2), 2u);
  EXPECT_EQ(pair_backoff_secs(12), 2048u);
  EXPECT_EQ(pair_backoff_secs(13), 3600u);
  EXPECT_EQ(pair_backoff_secs(64), 3600u);
  EXPECT_EQ(pair_backoff_secs(~0u), 3600u);

  PairRateLimit t;
  std::uint64_t now = 1000;
  // Each round starts at the very second the last block ends and is allowed, so blocked_until
  // itself lies outside the block. The waits 1 + 2 + ... + 2048 add up to 4095, which leaves now
  // at 5095.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(t.check("home", now).kind, PairRateVerdict::Kind::Allowed);
    t.record_failure("home", now);
    now = t.entry("home")->blocked_until;
  }
  // 4095 s lie between 1000 and the end of the block; taking off the first eleven waits, 2047 in
  // all, leaves the twelfth, 2048.
  EXPECT_EQ(t.entry("home")->blocked_until - 1000 - (4095 - 2048), 2048u);
  // A refused check must not start an attempt: the check that follows expects Allowed, not Busy.
  EXPECT_EQ(t.check("home", now - 1), (PairRateVerdict{PairRateVerdict::Kind::RateLimited, 1}));
  ASSERT_EQ(t.check("home", now).kind, PairRateVerdict::Kind::Allowed);
  t.record_failure("home", now);
  EXPECT_EQ(t.entry("home")->blocked_until, now + 3600);
  // Names differ by exact bytes; other subnets are unaffected.
  EXPECT_EQ(t.check("Home", now).kind, PairRateVerdict::Kind::Allowed);
  // The block counts from the attempt's start: a 5 s attempt with a 4 s
  // back-off leaves none by the time it ends.
  PairRateLimit u;
  // The failure at 10 blocks until 11, the one at 11 for 2 s until 13, and the one at 13 for 4 s
  // until 17, so each check falls on the first free second.
  u.check("s", 10);
  u.record_failure("s", 10);
  u.check("s", 11);
  u.record_failure("s", 11);
  ASSERT_EQ(u.check("s", 13).kind, PairRateVerdict::Kind::Allowed);
  u.record_failure("s", 13);  // third failure: 4 s from 13
  EXPECT_EQ(u.check("s", 17).kind, PairRateVerdict::Kind::Allowed);
  u.record_success("s");
  // The success resets the count and the block, while 17, the time of the last admitted check, is
  // kept.
  EXPECT_EQ(*u.entry("s"), (PairRateEntry{false, 17, 0, 0}));
}

}  // namespace
}  // namespace kyt::pairing
