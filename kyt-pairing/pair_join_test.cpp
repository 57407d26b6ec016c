// A whole join against a real responder and against scripted seed holders
// over in-memory links, with the stores in a temporary folder.
#include "kyt-pairing/pair_join.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "kyt-identity/peer_addr_store.h"
#include "kyt-pairing/pair_responder.h"
#include "kyt-pairing/pair_test_support.h"
#include "test-support/temp_dir.h"

namespace kyt::pairing {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// A holder's connection reduced to one in-memory link and one key. The link is handed out again on
// every call to bounded, whatever limit is asked for, so no deadline is applied here. The address
// is made up from the key, which lets a test find the holder's row and address entry by
// holder.hex().
class MemoryConn final : public ResponderConn {
 public:
  MemoryConn(std::shared_ptr<PairLink> link, proto::KeyBytes peer) : link_(std::move(link)), peer_(peer) {}
  proto::KeyBytes peer_id() const override { return peer_; }
  std::shared_ptr<PairLink> bounded(milliseconds) override { return link_; }
  std::optional<json::Value> peer_address() override {
    return *json::parse(R"({"id":")" + proto::key_to_hex(peer_) + R"(","addrs":[{"Ip":"10.0.0.7:4433"}]})");
  }

 private:
  std::shared_ptr<PairLink> link_;
  proto::KeyBytes peer_;
};

using Side = std::function<void(std::shared_ptr<PairLink>)>;

// Fixture that runs a join against the holder sides listed in `sides`. Each connect starts the
// next side on its own thread at the far end of a fresh link pair, while the join itself runs on
// the test's thread. Clocks, waits and log lines are plain members that the tests set beforehand
// or read afterwards. The threads use these members through `this`, so they must be joined before
// a test reads what they wrote.
class JoinTest : public ::testing::Test {
 protected:
  kyt::testing::TempDir dir{"kyt-join-"};
  Node me, holder;
  std::uint64_t my_clock = kNow;
  std::uint64_t holder_clock = kNow;
  std::vector<Side> sides;  // the seed holder's side of each connect, in order
  // Index of the next entry of `sides`, and so also the number of connects that found one. A test
  // that joins a second time with new sides must set it back to 0, or the next connect looks past
  // the end of the list.
  std::size_t connects = 0;
  std::vector<std::thread> threads;
  std::vector<milliseconds> sleeps;
  std::vector<std::string> lines;

  // The real responder's state.
  std::vector<store::SubnetRecord> served{home_record()};
  store::RosterStore holder_roster;
  // Shared by the real responders of a test, so a failure counted in a first ceremony is still
  // there when the retry arrives.
  PairRateLimit table;
  std::mutex mu;
  // What each real responder answered, in the order they were connected to
  // (filled in by `join` once all have ended: a later ceremony may end
  // before an earlier responder has finished).
  std::vector<std::expected<PairedJoiner, PairError>> responded;
  // Keyed by the slot a responder got when it was made, so walking the map gives that order
  // whichever thread finished first.
  std::map<std::size_t, std::expected<PairedJoiner, PairError>> answered;
  std::size_t responders = 0;

  // Needed for a test that leaves early on a failed ASSERT or never calls `join`: destroying a
  // std::thread that is still joinable ends the process. It runs before the members go away, which
  // the threads still use.
  ~JoinTest() override {
    for (auto& t : threads) t.join();
  }

  // The slot is taken here, when the side is made, not when its thread runs. Sides made in list
  // order therefore report in list order, as long as they are connected to in that order.
  Side real_responder() {
    return [this, slot = responders++](std::shared_ptr<PairLink> link) {
      auto r = pair_respond(*link, holder.key.verifying_key(), served, holder_roster, table, holder_clock);
      std::lock_guard lock(mu);
      answered.emplace(slot, std::move(r));
    };
  }

  // A holder that sends `script` whatever it hears, then reads to the end.
  static Side scripted(std::function<std::vector<PairFrame>()> script) {
    // The frames are sent without waiting for the joiner's, so each simply lies ready when the
    // joiner comes to read it. Send results are dropped because a joiner that has already given up
    // is a normal end for a script. Reading to the end keeps this side of the link open until the
    // joiner has finished with its own.
    return [script](std::shared_ptr<PairLink> link) {
      auto io = link->accept_stream();
      if (!io) return;
      for (const auto& f : script()) (void)send_pair_frame(**io, f);
      (void)(*io)->finish();
      (void)read_all(**io);
    };
  }

  // Builds a fresh environment whose callbacks all refer to this fixture, so it must not outlive
  // the test. It also writes the epoch file, which makes 7 the epoch of the joiner's own row,
  // distinct from the epoch 3 of the served seed.
  JoinEnv env() {
    JoinEnv e;
    e.connect = [this]() -> std::expected<std::unique_ptr<ResponderConn>, std::string> {
      // Running out of sides stands for a holder that cannot be reached. The counter is left alone
      // here, so a failed connect is not included in `connects`.
      if (connects >= sides.size()) return std::unexpected(std::string("connect failed: nobody there"));
      auto links = memory_link_pair(me.id(), holder.id());
      threads.emplace_back(sides[connects++], links.responder);
      return std::make_unique<MemoryConn>(links.joiner, holder.id());
    };
    e.clock = [this] { return my_clock; };
    // Time passes for both machines while the joiner waits.
    e.sleep = [this](milliseconds d) {
      // Nothing really sleeps: the wait is only noted and both clocks move by two seconds, so the
      // machines stay in agreement about the time.
      sleeps.push_back(d);
      holder_clock += 2;
      my_clock += 2;
    };
    e.log_line = [this](std::string_view l) { lines.emplace_back(l); };
    e.own_key = me.id();
    e.intro = PairIntro{"lap", "mid"};
    e.subnet_json = dir / "subnet.json";
    e.roster_json = dir / "roster.json";
    dir.write("epoch", "7");
    e.recorders = data_home_join_recorders(dir / "peer-addrs.json", dir / "epoch", [this] { return my_clock; }, "lap",
                                           "mid", e.log_line);
    return e;
  }

  // Runs one join and waits for every holder thread before touching `answered`, which is why no
  // lock is taken here. Clearing `threads` keeps the destructor from joining them twice.
  // `responded` is added to, never emptied, so after two joins in one test the later answers
  // follow the earlier ones.
  std::expected<std::string, PairJoinClass> join(std::string_view code, std::string_view subnet = "home") {
    auto out = join_pair_ceremony(env(), subnet, code);
    for (auto& t : threads) t.join();
    threads.clear();
    for (auto& [slot, r] : answered) responded.push_back(std::move(r));
    answered.clear();
    return out;
  }

  // The epoch file is left out on purpose of the check: env() writes it before the join begins, so
  // it exists even when the join stored nothing.
  bool stores_untouched() {
    return !std::filesystem::exists(dir / "subnet.json") && !std::filesystem::exists(dir / "roster.json") &&
           !std::filesystem::exists(dir / "peer-addrs.json");
  }
};

TEST_F(JoinTest, TheRightCodeStoresSeedRowsAndTheHoldersAddress) {
  holder_roster.members.push_back({holder.hex(), "home", "desk", "m1", std::nullopt, "5", 4});
  // The tombstone carries no epoch of its own. Applying the Seed gives it the Seed's epoch, 3, and
  // that is the number the removal is looked up with below.
  holder_roster.tombstones.push_back({"gone", "home", "9"});
  sides = {real_responder()};
  auto out = join(code_at(kStep));
  ASSERT_TRUE(out) << out.error().describe();
  EXPECT_EQ(*out, "joined subnet 'home'");
  ASSERT_EQ(responded.size(), 1u);
  ASSERT_TRUE(responded[0]);
  EXPECT_EQ(responded[0]->joiner, me.hex());
  EXPECT_EQ(responded[0]->intro, (PairIntro{"lap", "mid"}));

  auto subnets = store::SubnetStore::load_from(dir / "subnet.json");
  ASSERT_EQ(subnets.subnets.size(), 1u);
  EXPECT_EQ(subnets.subnets[0].seed_hex, home_record().seed_hex);
  EXPECT_EQ(subnets.subnets[0].epoch, 3u);
  auto roster = store::RosterStore::load_from(dir / "roster.json");
  const auto* theirs = roster.find_member("home", holder.hex());
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->label, "desk");
  ASSERT_TRUE(theirs->address);  // the connection's address, set on the handed-over row
  // No wait took place, so my_clock still reads kNow in both stamps, and the 7 comes from the
  // epoch file rather than from the Seed.
  const auto* mine = roster.find_member("home", me.hex());
  ASSERT_TRUE(mine);
  // Its own row notes the admission (for itself: members never take it).
  EXPECT_EQ(*mine, (store::RosterEntry{me.hex(), "home", "lap", "mid", std::nullopt, std::to_string(kNow), 7,
                                       std::to_string(kNow)}));
  // The removals handed over are noted on the seed they came with.
  EXPECT_TRUE(roster.removed_on_seed("home", "gone", 3));
  auto addrs = store::PeerAddrStore::load_from(dir / "peer-addrs.json");
  EXPECT_TRUE(addrs.addrs.contains(holder.hex()));
  // An empty log shows that the code was taken at the first attempt, without the line about a
  // rotated code.
  EXPECT_TRUE(lines.empty());
}

TEST_F(JoinTest, ChangesOthersMadeToTheStoresDuringTheCeremonyAreKept) {
  sides = {real_responder()};
  JoinEnv e = env();
  // Another writer (a second join, the membership hooks) changes both
  // files while this join is between its ceremony and its saves.
  auto record = e.recorders.seed_peer_address;
  // The address recorder serves as the hook, because the join calls it after the ceremony and
  // before it saves. Rows for "work" written at that moment survive only if the saves merge into
  // what is on disk then, not into a copy read earlier. The original recorder is still called so
  // that its own work is done.
  e.recorders.seed_peer_address = [&](std::string_view key, const std::optional<json::Value>& addr) {
    ASSERT_TRUE(store::SubnetStore::update_at(dir / "subnet.json", [](store::SubnetStore& s) {
      return s.insert_seeded("work", test_seed(), 1).has_value();
    }));
    ASSERT_TRUE(store::RosterStore::update_at(dir / "roster.json", [](store::RosterStore& r) {
      r.merge_member({"peer", "work", "", "", std::nullopt, "1", 0});
      return true;
    }));
    record(key, addr);
  };
  // Called directly, since the fixture's `join` would build a new environment without the hook.
  // The threads then have to be joined by hand.
  ASSERT_TRUE(join_pair_ceremony(e, "home", code_at(kStep)));
  for (auto& t : threads) t.join();
  threads.clear();
  auto subnets = store::SubnetStore::load_from(dir / "subnet.json");
  EXPECT_TRUE(subnets.find("work"));
  EXPECT_TRUE(subnets.find("home"));
  auto roster = store::RosterStore::load_from(dir / "roster.json");
  EXPECT_TRUE(roster.find_member("work", "peer"));
  EXPECT_TRUE(roster.find_member("home", me.hex()));
  EXPECT_TRUE(roster.find_member("work", me.hex()));  // own rows in every held subnet
}

TEST_F(JoinTest, AWrongCodeFailsTwoCeremoniesAndChangesNoFile) {
  // The pick must match neither the current step nor the one before, because the retry claims the
  // previous step and would succeed with that step's code. So a first pick that happens to be the
  // previous code is swapped for another.
  std::string wrong = code_at(kStep) == "000000" ? "111111" : "000000";
  if (wrong == code_at(kStep - 1)) wrong = "222222";
  sides = {real_responder(), real_responder()};
  auto out = join(wrong);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().keyword(), "wrong-code");
  EXPECT_EQ(out.error().describe(), "pairing confirmation failed (wrong code?)");
  // One pause for two ceremonies: the wait lies between the first failure and the retry, and none
  // follows the last.
  EXPECT_EQ(sleeps, std::vector<milliseconds>{milliseconds(1200)});
  ASSERT_EQ(responded.size(), 2u);
  for (const auto& r : responded) EXPECT_EQ(r.error().message(), "key confirmation failed — pairing aborted");
  // Each of the two failed confirmations counts once against the subnet.
  EXPECT_EQ(table.entry("home")->failures, 2u);
  EXPECT_TRUE(stores_untouched());
}

// The first ceremony claims kStep and fails its confirmation. The second claims kStep - 1, the
// step the code belongs to, and succeeds, so responder 0 reports an error and responder 1 a
// joiner.
TEST_F(JoinTest, ACodeTypedJustBeforeItRotatedIsAcceptedAgainstThePreviousStep) {
  sides = {real_responder(), real_responder()};
  auto out = join(code_at(kStep - 1));
  ASSERT_TRUE(out) << out.error().describe();
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kCodeRotatedLine)});
  EXPECT_FALSE(responded[0]);
  EXPECT_TRUE(responded[1]);
}

// A key removed while the holder held its current seed belongs to a node
// that may still hold that seed: it is turned away before it tries a code,
// at no cost to the back-off, until the seed has rotated past the removal.
TEST_F(JoinTest, AKeyRemovedOnTheHeldSeedIsRefusedUntilTheSeedRotates) {
  // The last value is the epoch of the seed at the time of the removal. It equals the served epoch
  // 3, so the key is refused.
  holder_roster.tombstones.push_back({me.hex(), "home", "9", 3});
  sides = {real_responder()};
  auto refused = join(code_at(kStep));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().keyword(), "removed");
  EXPECT_EQ(connects, 1u);
  ASSERT_EQ(responded.size(), 1u);
  EXPECT_NE(responded[0].error().message().find(
                "rotate the seed (sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet revoke " + me.hex() +
                " --force-rotate-seed)"),
            std::string::npos)
      << responded[0].error().message();
  // No entry at all, rather than one with zero failures: the refusal came before anything was
  // counted.
  EXPECT_EQ(table.entry("home"), nullptr);
  EXPECT_TRUE(stores_untouched());

  // The tombstone stays in the holder's roster. Only the served epoch moves from 3 to 4, past the
  // removal, and that alone lets the same key in.
  served[0].epoch = 4;
  sides = {real_responder()};
  connects = 0;
  auto rotated = join(code_at(kStep));
  ASSERT_TRUE(rotated) << rotated.error().describe();
}

TEST_F(JoinTest, AClockTwoStepsBehindGetsClockSkew) {
  // 60 seconds are two steps of 30, so the joiner claims a step two behind the holder's. The code
  // typed below belongs to that claimed step, which leaves the step itself as the only thing to
  // refuse. Such a refusal gets no retry, hence one connect.
  my_clock = kNow - 60;
  sides = {real_responder()};
  auto out = join(code_at(kStep - 2));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().keyword(), "clock-skew");
  EXPECT_EQ(out.error().describe(), "TOTP step rejected — check this machine's clock");
  EXPECT_EQ(connects, 1u);
  EXPECT_TRUE(stores_untouched());
}

TEST_F(JoinTest, AnAuthenticatorCodeOfTheRfcTestVectorJoins) {
  // RFC 6238, SHA-1, T = 59 s: 94287082, whose last six digits an
  // authenticator shows.
  const std::string key = "12345678901234567890";
  served[0].seed_hex = proto::hex_encode(key);
  // Both clocks are set, as both sides work out a step from their own: 59 / 30 gives step 1 on
  // each.
  holder_clock = my_clock = 59;
  sides = {real_responder()};
  auto out = join("287082");
  ASSERT_TRUE(out) << out.error().describe();
  EXPECT_EQ(store::SubnetStore::load_from(dir / "subnet.json").subnets.at(0).seed_hex, proto::hex_encode(key));
}

// One row of the table below: what the holders send and what the join must report. `connects`
// counts only connects that met a scripted holder, so a retry that finds nobody is not in it.
struct ScriptCase {
  std::string name;
  std::vector<std::function<std::vector<PairFrame>()>> holders;  // one per connect
  std::string keyword;
  std::string detail;
  std::optional<std::uint64_t> retry_after;
  std::size_t connects;
};

std::vector<PairFrame> frames_of(std::vector<std::function<PairFrame()>> makers) {
  std::vector<PairFrame> out;
  for (auto& m : makers) out.push_back(m());
  return out;
}

// Each row scripts the holder's frames and checks the class, text, wait and number of connects
// that come out. An Abort is understood wherever the joiner awaits a frame, which is why a second
// script can open with one instead of an Announce.
TEST_F(JoinTest, EachAnswerOfTheSeedHolderEndsTheJoinWithItsClass) {
  auto script = [](std::vector<std::function<PairFrame()>> makers) {
    return [makers] { return frames_of(makers); };
  };
  auto abort_of = [](std::uint8_t r, std::uint64_t v) { return [r, v] { return PairFrame(PairAbort{r, v}); }; };
  auto announce = [] { return PairFrame(PairAnnounce{3}); };
  // A message of zero bytes with a zero tag makes the joiner's own side of the exchange fail. The
  // joiner then sends the Abort itself and reads on until the script ends its stream.
  auto bad_spake2 = [] { return PairFrame(PairSpake2{Bytes(33, 0), Tag32{}}); };
  const std::vector<ScriptCase> cases = {
      {"busy", {script({abort_of(1, 0)})}, "rate-limited", "responder busy with another ceremony", std::nullopt, 1},
      {"backed off", {script({abort_of(2, 30)})}, "rate-limited", "rate-limited — retry in 30s", 30, 1},
      {"step refused", {script({abort_of(3, 0)})}, "clock-skew", "TOTP step rejected — check this machine's clock",
       std::nullopt, 1},
      {"unknown subnet", {script({abort_of(4, 0)})}, "unknown-subnet", "responder holds no subnet 'home'",
       std::nullopt, 1},
      {"unknown reason", {script({abort_of(9, 0)})}, "other", "unknown abort reason 9", std::nullopt, 1},
      {"Done for Announce", {script({[] { return PairFrame(PairDone{true}); }})}, "other",
       "expected Announce, got Done", std::nullopt, 1},
      {"stream ends at once", {script({})}, "other", "read len: stream finished early", std::nullopt, 1},
      // The retry against the previous step is turned away for the first
      // try's failure: the wait is told, not a wrong code.
      {"holder key failure, then backed off", {script({announce, abort_of(5, 0)}), script({abort_of(2, 9)})},
       "rate-limited", "rate-limited — retry in 9s", 9, 2},
      {"holder key failure, then busy", {script({announce, abort_of(5, 0)}), script({abort_of(1, 0)})},
       "rate-limited", "responder busy with another ceremony", std::nullopt, 2},
      {"corrupt Spake2, then nobody there", {script({announce, bad_spake2})}, "wrong-code",
       "pairing confirmation failed (wrong code?)", std::nullopt, 1},
      {"Done false twice", {script({announce, abort_of(6, 0)}), script({abort_of(6, 0)})}, "wrong-code",
       "pairing confirmation failed (wrong code?)", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sides.clear();
    for (const auto& h : c.holders) sides.push_back(scripted(h));
    connects = 0;
    sleeps.clear();
    auto out = join(code_at(kStep));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().keyword(), c.keyword);
    EXPECT_EQ(out.error().describe(), c.detail);
    EXPECT_EQ(out.error().retry_after_secs, c.retry_after);
    EXPECT_EQ(connects, c.connects);
    // The pause comes before the retry connects. The corrupt Spake2 row therefore shows one pause
    // although only one connect succeeded, while a refusal on the first connect shows none.
    EXPECT_EQ(sleeps.size(), c.keyword == "wrong-code" || c.connects > 1 ? 1u : 0u);
    EXPECT_TRUE(stores_untouched());
  }
}

// Several machines answered for the name (a member busy or backed off, a
// machine of another subnet of the same name): each is tried in turn until
// one takes the code; when none does, a refusal is told before a wrong code,
// and the line says how many answered.
TEST_F(JoinTest, EachHolderThatAnsweredIsTriedUntilOneTakesTheCode) {
  auto script = [](std::vector<std::function<PairFrame()>> makers) {
    return scripted([makers] { return frames_of(makers); });
  };
  auto abort_of = [](std::uint8_t r, std::uint64_t v) { return [r, v] { return PairFrame(PairAbort{r, v}); }; };
  auto announce = [] { return PairFrame(PairAnnounce{3}); };
  // A holder of another seed: the confirmation fails, and again on the retry.
  auto stranger = [&] { return std::vector<Side>{script({announce, abort_of(6, 0)}), script({abort_of(6, 0)})}; };
  auto concat = [](std::vector<std::vector<Side>> parts) {
    std::vector<Side> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Expected only when more than one machine took part in the code check and failed it: two
  // strangers give it, one stranger or a busy machine beside a stranger does not.
  const std::string note = "; 2 machines answered and none took the code \u2014 another subnet of that name may "
                           "have answered";
  struct Case {
    std::string name;
    std::size_t holders;
    std::vector<Side> sides;
    std::optional<std::string> detail;  // none: joined
  };
  // The sides are listed in the exact order the join should reach them, so two strangers take four
  // connects. Where one holder is busy and another names a wait, the wait is the answer, here 7s.
  // The rows that join leave their stores in the folder, so later rows start with 'home' already
  // held on the same seed and the files cannot be checked for absence.
  const std::vector<Case> cases = {
      {"busy, then a member", 2, {script({abort_of(1, 0)}), real_responder()}, std::nullopt},
      {"backed off, then a member", 2, {script({abort_of(2, 30)}), real_responder()}, std::nullopt},
      {"another subnet, then a member", 2, concat({stranger(), {real_responder()}}), std::nullopt},
      // A busy machine never tried the code: no word of several answering.
      {"a busy member and another subnet", 2, concat({{script({abort_of(1, 0)})}, stranger()}),
       "responder busy with another ceremony"},
      {"a backed-off member and another subnet", 2, concat({{script({abort_of(2, 20)})}, stranger()}),
       "rate-limited \u2014 retry in 20s"},
      {"a busy member and a backed-off one", 2, {script({abort_of(1, 0)}), script({abort_of(2, 7)})},
       "rate-limited \u2014 retry in 7s"},
      {"two other subnets", 2, concat({stranger(), stranger()}), "pairing confirmation failed (wrong code?)" + note},
      {"one holder, wrong", 1, stranger(), "pairing confirmation failed (wrong code?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sides = c.sides;
    connects = 0;
    auto e = env();
    const ConnectHolder one = e.connect;
    e.holders = [&, one]() -> std::expected<std::vector<ConnectHolder>, std::string> {
      // Every entry is a copy of the same connect function. Which side answers is settled by the
      // shared counter alone, not by the entry that was called.
      return std::vector<ConnectHolder>(c.holders, one);
    };
    auto out = join_pair_ceremony(e, "home", code_at(kStep));
    for (auto& t : threads) t.join();
    threads.clear();
    answered.clear();
    // Equality checks both directions: no holder was skipped before the end, and none was tried
    // more often than planned.
    EXPECT_EQ(connects, c.sides.size());
    if (!c.detail) {
      EXPECT_TRUE(out) << out.error().describe();
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().describe(), *c.detail);
    }
  }
}

TEST_F(JoinTest, NamesNoSubnetMayCarryAreRefusedBeforeAnyConnection) {
  sides = {real_responder()};
  // A real responder is waiting, so zero connects proves that the name was refused before any was
  // attempted, not that nobody was there.
  auto out = join(code_at(kStep), "../etc");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().keyword(), "other");
  EXPECT_TRUE(out.error().describe().starts_with("invalid subnet name")) << out.error().describe();
  EXPECT_EQ(connects, 0u);
}

TEST_F(JoinTest, NoSeedHolderReachedSaysWhy) {
  // `sides` is empty, so the very first connect fails and its text is carried into the message.
  auto out = join(code_at(kStep));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().keyword(), "no-seed-holder");
  EXPECT_EQ(out.error().describe(), "no seed-holder found: connect failed: nobody there");
}

TEST_F(JoinTest, AResponderThatClosesAsBusyDuringTheConnectIsRateLimited) {
  auto e = env();
  // A connect that fails normally means no seed holder was found. Here the error text tells of a
  // busy responder, and the join must report that instead.
  e.connect = []() -> std::expected<std::unique_ptr<ResponderConn>, std::string> {
    return std::unexpected(std::string("connect failed: connection closed (code 1): pairing busy"));
  };
  auto out = join_pair_ceremony(e, "lab", code_at(kStep));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().keyword(), "rate-limited");
  EXPECT_EQ(out.error().describe(), "responder busy with another ceremony");
}

TEST_F(JoinTest, ASubnetHeldWithAnotherSeedIsNotOverwrittenAndTheSameSeedJoins) {
  store::SubnetStore held;
  std::array<std::uint8_t, 20> other{};
  other.fill(0x11);
  ASSERT_TRUE(held.insert_seeded("home", other, 9));
  ASSERT_TRUE(held.save_to(dir / "subnet.json"));
  // The text of the file is compared, not just its records, so even a rewrite with changed content
  // elsewhere would show.
  const std::string before = kyt::testing::read_file(dir / "subnet.json");
  sides = {real_responder()};
  auto out = join(code_at(kStep));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().describe(), "subnet 'home' is already held here with another seed — leave it first");
  EXPECT_EQ(kyt::testing::read_file(dir / "subnet.json"), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "roster.json"));

  // Holding the same seed already (at an older epoch) still joins, and the
  // stored record stays as it was.
  store::SubnetStore same;
  ASSERT_TRUE(same.insert_seeded("home", test_seed(), 1));
  ASSERT_TRUE(same.save_to(dir / "subnet.json"));
  sides = {real_responder()};
  connects = 0;
  ASSERT_TRUE(join(code_at(kStep)));
  // The Seed carries epoch 3, yet the record keeps the 1 it was stored with; only the roster gains
  // from this join.
  EXPECT_EQ(store::SubnetStore::load_from(dir / "subnet.json").subnets.at(0).epoch, 1u);
  EXPECT_TRUE(store::RosterStore::load_from(dir / "roster.json").find_member("home", me.hex()));
}

}  // namespace
}  // namespace kyt::pairing
