/*
 * Drives the choice of a notification's target, the delivery that follows and the notices built on
 * posting, against a real store, spool and epoch counter in a scoped data home. The fixture writes
 * info.json files to stand for local endpoints and builds snapshot rows by hand to stand for
 * endpoints on other nodes. A test then posts a row, lets this node decide and compares the whole
 * SurfaceOutcome. No listener runs, so a local delivery is expected as code 1 and can be read back
 * from the perch's spool. Tests that loop over cases share one store, so they reset the perch or
 * the visibility between rounds.
 */
#include "kyt-delivery/notif_posting.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "kyt-proto/event_markup.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/spool.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;

// The leading characters matter: ties between nodes are broken by comparing ids, so kSelf ("a...")
// wins over kPeer ("b...") unless kPeer posted the row.
constexpr std::string_view kSelf = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class NotifPostingTest : public kyt::testing::KytTest {
 protected:
  // The environment has to be in place first, because the counter, the perch root and the store
  // are opened without a path and find their place through it. Of the two subnets, "quiet" hides
  // endpoints that have no visibility override of their own.
  void SetUp() override {
    env_.emplace(kyt.overrides());
    epoch_.emplace(store::EpochCounter::open());
    root_ = store::ulkery_dir();
    view_.subnets = {{"lab", false}, {"quiet", true}};
    auto s = store::NotifStore::open();
    ASSERT_TRUE(s.has_value());
    notifs_.emplace(std::move(*s));
  }

  // A perch whose liveness is settled by its status text.
  void perch(std::string_view id, bool live, std::optional<std::uint64_t> last_active) {
    // Without a time the key is left out entirely instead of written as 0, which exercises the
    // rule that an absent last_active_ms counts as 0.
    std::string extra = last_active ? fmt::format(R"(,"last_active_ms":{})", *last_active) : "";
    fs::create_directories(root_ / id);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any code under test reads it. The doubled braces are fmt escapes for literal JSON
    // braces.
    std::ofstream(root_ / id / "info.json")
        << fmt::format(R"({{"id":"{}","started":"100","pid":0,"session_id":"s","state":"ready_agent","status":"{}"{}}})",
                       id, live ? "online" : "offline", extra);
  }

  // Leaves `bound` at its default; the tie test clears it where a row must not count as a fresh
  // listener.
  static proto::Instance row(std::string_view node, std::optional<std::uint64_t> last,
                             proto::InstanceStatus status = proto::InstanceStatus::Active) {
    proto::Instance i;
    i.node = std::string(node);
    i.status = status;
    i.last_active_ms = last;
    return i;
  }

  // Posts a new row on every call and surfaces it at time 5000. The poster is kSelf, so a tie that
  // involves a local perch stays local. The row is kept in last_ because its id is minted by the
  // store and the checks need it afterwards.
  SurfaceOutcome deliver(const store::SnapshotSet& snaps, std::string_view subnet = "lab") {
    auto posted = notifs_->post(kSelf, *epoch_, subnet, "agent", "issuer", "hello\nthere");
    EXPECT_TRUE(posted.has_value());
    last_ = *posted;
    return deliver_notification(*notifs_, *posted, view_, root_, kSelf, snaps, 5000);
  }

  // Declared first so that it is destroyed last: the store and the counter close while the
  // environment still points at the test's data home.
  std::optional<kyt::testing::ScopedEnv> env_;
  fs::path root_;
  SubnetView view_;
  std::optional<store::NotifStore> notifs_;
  std::optional<store::EpochCounter> epoch_;
  store::NotifRow last_;
};

TEST_F(NotifPostingTest, LocalLivePerchGetsOneNotifyEventAndIsMarkedSeen) {
  perch("alpha", true, 10);
  auto out = deliver({});
  ASSERT_EQ(out, (SurfaceOutcome{SurfaceOutcome::Delivered{"alpha", 1}}));
  auto pending = store::Spool::pending_rows(root_ / "alpha");
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].from_id, "issuer");
  EXPECT_EQ((*pending)[0].body,
            proto::render_event("notify", {{"from", "issuer"}, {"notif_id", last_.notif_id}, {"subnet", "lab"}},
                                "hello\nthere"));
  // Pins the literal attribute order in the text, apart from the comparison with render_event
  // above.
  EXPECT_NE((*pending)[0].body.find(fmt::format(R"(from="issuer" notif_id="{}" subnet="lab")", last_.notif_id)),
            std::string::npos);
  auto stored = notifs_->get(last_.notif_id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->seen, std::set<std::string>{"alpha"});
  // 5000 is the now_ms that deliver() passes, so this shows the surfacing time comes from the
  // argument and not from a clock.
  EXPECT_EQ((*stored)->last_surfaced_ms, 5000u);
}

// The local perch stands at 100, and a remote row must beat that strictly: 200 wins, 100 does not.
// The rows at 900 would win on time alone and lose for another reason, being offline, belonging to
// this node or being hidden in the subnet.
TEST_F(NotifPostingTest, TargetChoiceBetweenLocalAndRemote) {
  perch("alpha", true, 100);
  perch("sleepy", false, 900);  // not live: never chosen despite its time
  struct Case {
    const char* name;
    std::vector<proto::Instance> remote_rows;
    std::string hidden;  // endpoint hidden in "lab"
    SurfaceOutcome want;
  };
  const SurfaceOutcome local{SurfaceOutcome::Delivered{"alpha", 1}};
  std::vector<Case> cases = {
      {"remote more recent", {row(kPeer, 200)}, "", {SurfaceOutcome::Remote{"remote", std::string(kPeer)}}},
      {"tie keeps local", {row(kPeer, 100)}, "", local},
      {"offline remote", {row(kPeer, 900, proto::InstanceStatus::Offline)}, "", local},
      {"no last active", {row(kPeer, std::nullopt)}, "", local},
      {"own node row", {row(kSelf, 900)}, "", local},
      {"hidden remote", {row(kPeer, 900)}, "remote", local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with no overrides; otherwise a hidden endpoint would stay hidden in the
    // cases after it.
    view_.visibility = {};
    if (!c.hidden.empty()) view_.visibility.overrides[c.hidden]["lab"] = true;
    store::SnapshotSet snaps;
    snaps["lab"].by_id["remote"] = c.remote_rows;
    EXPECT_EQ(deliver(snaps), c.want);
  }
  // Remote outcome disturbed no local agent: only the local cases spooled.
  auto pending = store::Spool::pending_rows(root_ / "alpha");
  ASSERT_TRUE(pending.has_value());
  // Six cases ran and the first chose the remote endpoint, which leaves five spooled events.
  EXPECT_EQ(pending->size(), 5u);
  EXPECT_FALSE(fs::exists(root_ / "sleepy" / "spool.db"));
}

TEST_F(NotifPostingTest, EquallyRecentRemoteRowsGoToTheLowestNodeId) {
  constexpr std::string_view kThird = "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";
  // No local candidate: among equal times the lowest node id takes it, as
  // that node itself decides; a later one must be strictly more recent.
  store::SnapshotSet snaps;
  snaps["lab"].by_id["b-remote"] = {row(kPeer, 500)};
  // Three rows tie at 500. Node kPeer is lower than kThird, and of kPeer's two endpoints the
  // expected one is "a-remote". The poster kSelf has no perch here, so the rule that favours the
  // poster does not apply.
  snaps["lab"].by_id["a-remote"] = {row(kThird, 500), row(kPeer, 500)};
  EXPECT_EQ(deliver(snaps), (SurfaceOutcome{SurfaceOutcome::Remote{"a-remote", std::string(kPeer)}}));
  snaps["lab"].by_id["a-remote"] = {row(kThird, 500), row(kPeer, 501)};
  EXPECT_EQ(deliver(snaps), (SurfaceOutcome{SurfaceOutcome::Remote{"a-remote", std::string(kPeer)}}));
  snaps["lab"].by_id["b-remote"] = {row(kPeer, 502)};
  EXPECT_EQ(deliver(snaps), (SurfaceOutcome{SurfaceOutcome::Remote{"b-remote", std::string(kPeer)}}));
}

TEST_F(NotifPostingTest, EquallyRecentEndpointsOnSeveralNodesSurfaceOnOneOnly) {
  // This node (kSelf) received the row; each node runs the same choice, so
  // on a tie exactly one of them may keep its own endpoint: the poster,
  // else the lowest node id.
  constexpr std::string_view kLow = "0000000000000000000000000000000000000000000000000000000000000000";
  constexpr std::string_view kThird = "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";
  // Marks a row as not bound, which together with no recorded activity keeps it from being a
  // target.
  auto unbound = [](proto::Instance i) {
    i.bound = false;
    return i;
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> local_active;  // nullopt: no live local perch
    std::string_view poster;
    std::vector<proto::Instance> remote_rows;
    SurfaceOutcome want;
  };
  const SurfaceOutcome local{SurfaceOutcome::Delivered{"alpha", 1}};
  auto remote = [](std::string_view node) { return SurfaceOutcome{SurfaceOutcome::Remote{"remote", std::string(node)}}; };
  // Worked example: with a live local perch and no activity anywhere both sides count as 0. If
  // kPeer posted, kPeer takes it; if kThird posted and has no endpoint, the lower id decides, so
  // kLow ("0...") beats this node while kPeer ("b...") loses to it. At 70 against 0 there is no
  // tie, and the poster gains nothing.
  const std::vector<Case> cases = {
      {"no activity anywhere: the poster's endpoint", 0, kPeer, {row(kPeer, std::nullopt)}, remote(kPeer)},
      {"equal activity: the poster's endpoint", 70, kPeer, {row(kPeer, 70)}, remote(kPeer)},
      {"poster without endpoints: lowest id elsewhere", 0, kThird, {row(kLow, std::nullopt)}, remote(kLow)},
      {"poster without endpoints: this node is lowest", 0, kThird, {row(kPeer, std::nullopt)}, local},
      {"the rival's endpoint is not bound", 0, kPeer, {unbound(row(kPeer, std::nullopt))}, local},
      {"this node more recent than the poster", 70, kPeer, {row(kPeer, std::nullopt)}, local},
      {"no local endpoint and no activity known: the lowest id elsewhere", std::nullopt, kThird,
       {row(kPeer, std::nullopt), row(kLow, std::nullopt)}, remote(kLow)},
      {"no local endpoint, a fresh listener on the poster", std::nullopt, kPeer, {row(kPeer, std::nullopt)},
       remote(kPeer)},
      {"no local endpoint, the only remote row not bound and never active", std::nullopt, kPeer,
       {unbound(row(kPeer, std::nullopt))}, {SurfaceOutcome::NoTarget{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the perch with its spool, so that a case with nullopt really has no local candidate
    // left over from the case before.
    fs::remove_all(root_ / "alpha");
    // A case value of 0 means a live perch without a recorded time, so it is passed on as nullopt;
    // 70 is written as it is.
    if (c.local_active) perch("alpha", true, *c.local_active == 0 ? std::nullopt : c.local_active);
    store::SnapshotSet snaps;
    snaps["lab"].by_id["remote"] = c.remote_rows;
    // Posts directly instead of through deliver(), which fixes the poster to kSelf. The poster
    // travels in the row's id, "<node>:<number>".
    auto posted = notifs_->post(c.poster, *epoch_, "lab", "agent", "issuer", "hi");
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(deliver_notification(*notifs_, *posted, view_, root_, kSelf, snaps, 5000), c.want);
  }
}

TEST_F(NotifPostingTest, NoTargetWithoutLivePerchOrForeignSubnet) {
  perch("sleepy", false, 900);
  EXPECT_EQ(deliver({}), (SurfaceOutcome{SurfaceOutcome::NoTarget{}}));
  perch("alpha", true, 1);
  store::SnapshotSet snaps;
  // The snapshot does hold an active endpoint for this subnet, but the view does not list
  // "elsewhere", and that rules out remote targets as well as local ones.
  snaps["elsewhere"].by_id["remote"] = {row(kPeer, 900)};
  EXPECT_EQ(deliver(snaps, "elsewhere"), (SurfaceOutcome{SurfaceOutcome::NoTarget{}}));
  // hide_new_endpoints of "quiet" hides alpha there.
  EXPECT_EQ(deliver({}, "quiet"), (SurfaceOutcome{SurfaceOutcome::NoTarget{}}));
}

TEST_F(NotifPostingTest, ResolvePerchPrefersGreatestLastActiveAmongLive) {
  perch("one", true, std::nullopt);
  perch("two", true, 50);
  perch("dead", false, 99);
  auto got = resolve_perch(root_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->endpoint_id, "two");
  EXPECT_EQ(got->last_active_ms, 50u);
  // Hiding the winner must bring up the next live perch, "one" with its time of 0, and not end the
  // search.
  view_.visibility.overrides["two"]["lab"] = true;
  auto filtered = resolve_perch_filtered(root_, view_, "lab");
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->endpoint_id, "one");
  EXPECT_EQ(filtered->last_active_ms, 0u);
  EXPECT_FALSE(resolve_perch_filtered(root_, view_, "nope").has_value());
}

// Each post moves the node's counter on and gets an id of its own (a fresh
// number after the node, so that a counter that went back mints no stored
// id again).
TEST_F(NotifPostingTest, PostsGetIdsOfTheirOwnAndNoticeTexts) {
  const std::uint64_t before = epoch_->value();
  auto a = post_rollback_notice(7, 6, *notifs_, kSelf, *epoch_, "lab", view_, root_, 1);
  auto b = post_update_notice(true, "1.2.3", *notifs_, kSelf, *epoch_, "lab", view_, root_, 2);
  ASSERT_TRUE(a.has_value());
  // Two layers are checked: the outer optional says whether a post was attempted, the inner
  // expected whether it worked.
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ(a->first.notif_id.substr(0, kSelf.size() + 1), std::string(kSelf) + ":");
  EXPECT_NE(a->first.notif_id, (*b)->first.notif_id);
  EXPECT_EQ(epoch_->value(), before + 2);
  EXPECT_EQ(a->first.kind, "rollback");
  EXPECT_EQ(a->first.from_id, "kyt-update");
  EXPECT_EQ(a->first.body.substr(0, 26), "update v7 failed to come u");
  EXPECT_EQ((*b)->first.kind, "consent");
  // This test creates no perch, so surfacing finds nobody, yet the post succeeds and the row is
  // returned.
  EXPECT_EQ(a->second, (SurfaceOutcome{SurfaceOutcome::NoTarget{}}));
  EXPECT_FALSE(post_update_notice(false, "1.2.3", *notifs_, kSelf, *epoch_, "lab", view_, root_, 3).has_value());
  // Version 0 is no release: the notice names the build that ran before.
  for (auto [previous, named] : {std::pair{6u, "rolled back to v6,"}, std::pair{0u, "rolled back to the build installed "
                                                                                  "before it,"}}) {
    auto posted = post_rollback_notice(7, previous, *notifs_, kSelf, *epoch_, "lab", view_, root_, 4);
    ASSERT_TRUE(posted.has_value());
    EXPECT_NE(posted->first.body.find(named), std::string::npos) << posted->first.body;
  }
}

}  // namespace
}  // namespace kyt::daemon
