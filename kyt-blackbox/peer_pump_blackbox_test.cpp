// The peer pump between two (and three) data homes with running daemons:
// registry adverts, notification rows and what survives a restart, all
// through the real pump, dispatcher and feeds.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <span>

#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-context/context_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-json/json_codec.h"
#include "kyt-store/route_header.h"
#include "kyt-store/notif_store.h"
#include "kyt-store/perch_record.h"
#include "kyt-store/perch_store.h"
#include "kyt-wire/feed_records.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::DaemonHome;
using testing::eventually;

constexpr std::string_view kSettings =
    R"({"relay":"disabled","registry_pump_period_ms":400,"notif_pump_period_ms":400,"sync_pull_period_ms":400,)"
    R"("resources_blurb":"8 cores"})";

// A perch of `home` made by `kyt ready --once`, then given `edit`.
void make_perch(DaemonHome& home, const std::string& id, const std::function<void(store::InfoJson&)>& edit) {
  ASSERT_TRUE(home.run({"ready", id, "--once"}).exited_with(0));
  const fs::path perch = home.env.kyt_home() / "ulkery" / id;
  auto info = store::read_info_json(perch);
  ASSERT_TRUE(info);
  edit(*info);
  std::ofstream(perch / "info.json", std::ios::trunc) << info->serialize();
}

void nudge(DaemonHome& home) { std::ofstream(home.identity() / "advertise-now") << ""; }

proto::SubnetRegistry snapshot(const DaemonHome& home, const std::string& subnet = "home") {
  std::ifstream in(home.registry_dir() / (subnet + ".json"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return proto::parse_subnet_registry(text).value_or(proto::SubnetRegistry{});
}

// The rows of `endpoint` held for `node` in the snapshot.
std::vector<proto::Instance> rows_of(const DaemonHome& home, const std::string& endpoint, const std::string& node) {
  std::vector<proto::Instance> out;
  const auto snap = snapshot(home);
  if (auto it = snap.by_id.find(endpoint); it != snap.by_id.end())
    for (const auto& row : it->second)
      if (row.node == node) out.push_back(row);
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PumpedHomes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
    ASSERT_TRUE(shared.create("home"));
    for (DaemonHome* h : {&a, &b}) {
      h->configure(settings);
      h->hold(shared);
    }
    ASSERT_NO_FATAL_FAILURE(a.start());
    ASSERT_NO_FATAL_FAILURE(b.start());
    a_id = a.id();
    b_id = b.id();
    ASSERT_EQ(a_id.size(), 64u);
    a.list_members({a_id, b_id});
    b.list_members({a_id, b_id});
    a.remember_address_of(b);
    b.remember_address_of(a);
  }
  std::string logs() const { return "A:\n" + a.log() + "B:\n" + b.log(); }

  std::string_view settings = kSettings;  // both homes' daemon.json
  store::SubnetStore shared;
  DaemonHome a{"alpha"}, b{"beta"};
  std::string a_id, b_id;
};

TEST_F(PumpedHomes, APerchOnAShowsOnBWithItsAdvertisedValuesAndAnErasedOneTurnsOffline) {
  ASSERT_NO_FATAL_FAILURE(make_perch(a, "bob", [](store::InfoJson& i) {
    i.status = "online";  // live
    i.state = "live_agent";
    i.controlled = true;
    i.last_active_ms = 42;
  }));
  {
    std::ofstream log(a.env.kyt_home() / "ulkery" / "bob" / "sessions.log");
    for (int i = 0; i < 10; ++i)
      log << R"({"ts":"t","session_id":"s)" << i << R"(","trigger":"boot","cwd":"/nowhere/proj-)" << i << "\"}\n";
  }
  nudge(a);
  ASSERT_TRUE(eventually([&] {
    auto rows = rows_of(b, "bob", a_id);
    return rows.size() == 1 && rows[0].recent_projects.size() == 8;
  })) << logs();
  const proto::Instance row = rows_of(b, "bob", a_id).front();
  EXPECT_EQ(row.status, proto::InstanceStatus::Active);
  EXPECT_TRUE(row.harness_only);
  EXPECT_EQ(row.controller_node, a_id);
  EXPECT_EQ(row.resources, "8 cores");
  EXPECT_EQ(row.last_active_ms, 42u);
  EXPECT_EQ(row.node_label, "alpha");
  EXPECT_EQ(row.recent_projects, (std::vector<std::string>{"proj-9", "proj-8", "proj-7", "proj-6", "proj-5",
                                                            "proj-4", "proj-3", "proj-2"}));
  // A's label, and A heard.
  EXPECT_EQ(snapshot(b).node_labels[a_id].label, "alpha");
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(b.registry_dir() / "heard.meta");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(a_id) != std::string::npos;
  }));
  auto listed = b.run({"endpoint", "list"});
  EXPECT_NE(listed.out.find("bob"), std::string::npos) << listed.describe();

  // The nudge is taken within a turn.
  nudge(a);
  EXPECT_TRUE(eventually([&] { return !fs::exists(a.identity() / "advertise-now"); }));

  // Erased: advertised Offline, healed once.
  fs::remove_all(a.env.kyt_home() / "ulkery" / "bob");
  nudge(a);
  ASSERT_TRUE(eventually([&] {
    auto rows = rows_of(b, "bob", a_id);
    return rows.size() == 1 && rows[0].status == proto::InstanceStatus::Offline;
  })) << logs();
  const std::uint64_t offline_epoch = rows_of(b, "bob", a_id).front().epoch;
  // Later cycles neither heal nor advertise it again.
  ASSERT_NO_FATAL_FAILURE(make_perch(a, "eve", [](store::InfoJson&) {}));
  nudge(a);
  ASSERT_TRUE(eventually([&] { return !rows_of(b, "eve", a_id).empty(); }));
  const std::uint64_t eve_epoch = rows_of(b, "eve", a_id).front().epoch;
  nudge(a);
  ASSERT_TRUE(eventually([&] { return rows_of(b, "eve", a_id).front().epoch > eve_epoch; }));
  EXPECT_EQ(count(a.log(), "ROSTER_GHOST_HEAL:home: erased perch advertised offline"), 1u) << a.log();
  EXPECT_EQ(rows_of(b, "bob", a_id).front().epoch, offline_epoch);

  // The id A let go is B's once B makes it: A's Offline row claims
  // nothing, and A lists B's row.
  ASSERT_NO_FATAL_FAILURE(make_perch(b, "bob", [](store::InfoJson&) {}));
  EXPECT_TRUE(eventually([&] { return !rows_of(a, "bob", b_id).empty(); })) << logs();
  EXPECT_EQ(count(b.log(), "REGISTRY_COLLISION:"), 0u) << b.log();
}

TEST_F(PumpedHomes, BsRowsSurviveARestartOfItsBrainAndOfItsDaemon) {
  ASSERT_NO_FATAL_FAILURE(make_perch(a, "bob", [](store::InfoJson&) {}));
  ASSERT_NO_FATAL_FAILURE(make_perch(b, "carol", [](store::InfoJson&) {}));
  nudge(a);
  ASSERT_TRUE(eventually([&] { return rows_of(b, "bob", a_id).size() == 1; })) << logs();
  // A goes away: what B holds of it comes only from B's own files now. The
  // row is taken once A is gone and B has settled, since an advert of A's
  // that was under way at the stop may still replace the first one seen.
  ASSERT_TRUE(a.run({"daemon", "stop", "--force"}).exited_with(0));
  std::vector<proto::Instance> settled;
  ASSERT_TRUE(eventually([&] {
    auto now = rows_of(b, "bob", a_id);
    const bool same = now == settled;
    settled = std::move(now);
    if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return same && settled.size() == 1;
  })) << logs();
  const proto::Instance kept = settled.front();

  auto carol_epoch = [&] {
    auto rows = rows_of(b, "carol", b_id);
    return rows.empty() ? 0 : rows.front().epoch;
  };
  // B's next brain writes its snapshot again (its own row's epoch grows).
  std::uint64_t before = carol_epoch();
  auto restarted = b.client().brain_restart();
  ASSERT_TRUE(restarted && *restarted) << logs();
  nudge(b);
  ASSERT_TRUE(eventually([&] { return carol_epoch() > before + 1; })) << b.log();
  EXPECT_EQ(rows_of(b, "bob", a_id), std::vector<proto::Instance>{kept});

  before = carol_epoch();
  ASSERT_TRUE(b.run({"daemon", "stop", "--force"}).exited_with(0));
  ASSERT_NO_FATAL_FAILURE(b.start());
  nudge(b);
  ASSERT_TRUE(eventually([&] { return carol_epoch() > before; })) << b.log();
  EXPECT_EQ(rows_of(b, "bob", a_id), std::vector<proto::Instance>{kept});
  EXPECT_EQ(snapshot(b).node_labels.count(a_id), 1u);
}

TEST_F(PumpedHomes, ANotificationFromAIsSurfacedOnceOnBsMoreRecentlyActiveEndpoint) {
  ASSERT_NO_FATAL_FAILURE(make_perch(a, "ann", [](store::InfoJson& i) {
    i.status = "online";
    i.last_active_ms = 100;
  }));
  ASSERT_NO_FATAL_FAILURE(make_perch(b, "carol", [](store::InfoJson& i) {
    i.status = "online";
    i.last_active_ms = 200;
  }));
  nudge(b);
  // B may advertise carol once before her activity time is written: wait for
  // the row that carries it.
  ASSERT_TRUE(eventually([&] {
    auto rows = rows_of(a, "carol", b_id);
    return rows.size() == 1 && rows[0].last_active_ms == std::optional<std::uint64_t>(200);
  })) << logs();
  auto notified = a.run({"subnet", "notify", "--from", "ann", "--target", "home", "deploy done"});
  ASSERT_TRUE(notified.exited_with(0)) << notified.describe();
  EXPECT_NE(notified.out.find("NOTIF_ROUTED:"), std::string::npos) << notified.out;
  const std::string id = notified.out.substr(13, notified.out.find(' ') - 13);

  auto b_row = [&](const std::string& notif = {}) -> std::optional<store::NotifRow> {
    auto notifs = store::open_notifs_db(b.identity() / "notifs.db");
    if (!notifs) return std::nullopt;
    auto row = notifs->get(notif.empty() ? id : notif);
    return row ? *row : std::nullopt;
  };
  auto shown_to_carol = [&](const std::string& notif = {}) {
    auto row = b_row(notif);
    return row && row->seen.contains("carol") && row->last_surfaced_ms != 0;
  };
  ASSERT_TRUE(eventually([&] { return shown_to_carol(); })) << logs();
  // Further pushes of the same row merge silently: carol is shown it once.
  // A pushes all its rows, oldest first, every cycle, and B surfaces them in
  // that order: once a later one is surfaced on B, the first has been
  // pushed and merged again.
  const std::uint64_t surfaced = b_row()->last_surfaced_ms;
  auto later = a.run({"subnet", "notify", "--from", "ann", "--target", "home", "lunch at one"});
  ASSERT_TRUE(later.exited_with(0)) << later.describe();
  const std::size_t colon = later.out.find(':');
  const std::string later_id = later.out.substr(colon + 1, later.out.find(' ') - colon - 1);
  ASSERT_TRUE(eventually([&] { return shown_to_carol(later_id); })) << logs();
  EXPECT_EQ(b_row()->last_surfaced_ms, surfaced);
  auto ready = b.run({"ready", "carol", "--once"});
  EXPECT_EQ(count(ready.out, "deploy done"), 1u) << ready.describe();
  EXPECT_NE(ready.out.find("notify"), std::string::npos) << ready.out;

  // A dismissal travels.
  ASSERT_TRUE(a.run({"notif", "dismiss", id}).exited_with(0));
  EXPECT_TRUE(eventually([&] {
    auto row = b_row();
    return row && row->dismissed;
  })) << logs();
}

TEST_F(PumpedHomes, ANotificationIsShownOnceWhenLiveAgentsOnBothNodesHaveNoRecordedActivity) {
  for (auto [home, id] : {std::pair{&a, "ann"}, std::pair{&b, "carol"}})
    ASSERT_NO_FATAL_FAILURE(make_perch(*home, id, [](store::InfoJson& i) { i.status = "online"; }));
  nudge(a);
  nudge(b);
  // Each node knows the other's live agent before the notification is raised.
  ASSERT_TRUE(eventually([&] { return rows_of(a, "carol", b_id).size() == 1 && rows_of(b, "ann", a_id).size() == 1; }))
      << logs();
  auto notified = a.run({"subnet", "notify", "--from", "ann", "--target", "home", "standup at ten"});
  ASSERT_TRUE(notified.exited_with(0)) << notified.describe();
  ASSERT_EQ(notified.out.rfind("NOTIFIED:", 0), 0u) << notified.out;
  EXPECT_NE(notified.out.find(" -> ann"), std::string::npos) << notified.out;
  const std::string id = notified.out.substr(9, notified.out.find(' ') - 9);

  auto row_on = [&](const DaemonHome& home) -> std::optional<store::NotifRow> {
    auto notifs = store::open_notifs_db(home.identity() / "notifs.db");
    if (!notifs) return std::nullopt;
    auto row = notifs->get(id);
    return row ? *row : std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return row_on(b).has_value(); })) << logs();
  // B surfaces (or not) right after storing the row; its dismissal comes
  // with a later feed, by then that choice is made.
  ASSERT_TRUE(a.run({"notif", "dismiss", id}).exited_with(0));
  ASSERT_TRUE(eventually([&] { return row_on(b)->dismissed; })) << logs();
  // Seen sets travel with the row: both nodes know it was shown to ann only.
  EXPECT_EQ(row_on(b)->seen, std::set<std::string>{"ann"});
  EXPECT_EQ(row_on(a)->seen, std::set<std::string>{"ann"});
  EXPECT_EQ(count(b.run({"ready", "carol", "--once"}).out, "standup at ten"), 0u);
  EXPECT_EQ(count(a.run({"ready", "ann", "--once"}).out, "standup at ten"), 1u);
}

// Commits `text` as `file` in agent `id`'s context in `home`'s store.
void put_context(const DaemonHome& home, const std::string& id, const std::string& file, const std::string& text) {
  auto store = context::ContextStore::open(home.env.kyt_home() / "tracked");
  ASSERT_TRUE(store) << store.error().message();
  auto live = context::ensure_live_context(*store, id);
  ASSERT_TRUE(live) << live.error().message();
  std::ofstream(live->parent_path() / file, std::ios::trunc) << text;
  auto committed = context::commit_agent_context(*store, id, "edit");
  ASSERT_TRUE(committed) << committed.error().message();
}

std::string versioned(const store::RouteVector& vector, std::string_view body) {
  return store::RouteHeader{store::RouteSource::Llm, 1, std::nullopt, vector}.render() + "\n" + std::string(body);
}

void sync_into_home(const DaemonHome& home, const std::string& endpoint) {
  ASSERT_TRUE(store::VisibilityStore::update_at(home.identity() / "visibility.json", [&](store::VisibilityStore& v) {
    v.set_sync_subnets(endpoint, {"home"});
    return true;
  }));
}

// Both nodes pull contexts only when nudged. With timed pulls on both, the
// side that pulls first merges a conflict (and reports it), and the other
// then just takes that merge: which side reports would be left to chance.
class NudgedPulls : public PumpedHomes {
 protected:
  NudgedPulls() { settings = kNudgedPullSettings; }
  static constexpr std::string_view kNudgedPullSettings =
      R"({"relay":"disabled","registry_pump_period_ms":400,"notif_pump_period_ms":400,)"
      R"("sync_pull_period_ms":86400000})";
};

TEST_F(NudgedPulls, BPullsAnAgentsContextFromAAndReportsConflicts) {
  ASSERT_NO_FATAL_FAILURE(make_perch(a, "bob", [](store::InfoJson&) {}));
  nudge(a);
  ASSERT_TRUE(eventually([&] { return !rows_of(b, "bob", a_id).empty(); })) << logs();
  sync_into_home(a, "bob");
  sync_into_home(b, "bob");
  // B pulls on every nudge; a nudge taken while no connection to A was up
  // is made again.
  const auto pull_on_b = [&] { std::ofstream(b.identity() / "sync-pull-now") << ""; };
  ASSERT_NO_FATAL_FAILURE(put_context(a, "bob", "f1.md", versioned({{"x", 1}}, "base\n")));
  const fs::path pulled = b.env.kyt_home() / "tracked" / "agents" / "bob" / "f1.md";
  ASSERT_TRUE(eventually([&] {
    pull_on_b();
    return testing::read_file(pulled).ends_with("base\n");
  })) << logs();

  // Both sides change the file; neither version covers the other.
  ASSERT_NO_FATAL_FAILURE(put_context(a, "bob", "f1.md", versioned({{"x", 2}}, "peer\n")));
  ASSERT_NO_FATAL_FAILURE(put_context(b, "bob", "f1.md", versioned({{"x", 1}, {"y", 1}}, "local\n")));
  const std::string conflict = "SYNC_CONFLICT:" + a_id + ":a-bob:f1.md";
  EXPECT_TRUE(eventually([&] {
    pull_on_b();
    return b.log().find(conflict) != std::string::npos;
  })) << logs();
  EXPECT_EQ(count(b.log(), conflict), 1u);
  EXPECT_TRUE(testing::read_file(pulled).ends_with("local\n"));
  EXPECT_EQ(a.log().find("SYNC_CONFLICT:"), std::string::npos) << "A merged nothing\n" << logs();
}

// A third node, C, a member of B's subnet, writing a registry feed by hand.
class ForgedFeed : public PumpedHomes {
 protected:
  void SetUp() override {
    PumpedHomes::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    c.configure(R"({"relay":"disabled","peer_pump":false})");
    c.hold(shared);
    ASSERT_NO_FATAL_FAILURE(c.start());
    c_id = c.id();
    b.list_members({c_id});
    c.list_members({b_id});
  }
  // Opens a stream from C to B and writes `lines` on it.
  void push_from_c(const std::vector<std::string>& lines) {
    auto client = c.client();
    auto dialed = client.net_dial(b.dial_addr());
    ASSERT_TRUE(dialed) << dialed.error().message;
    auto opened = client.net_stream_open(dialed->conn_id);
    ASSERT_TRUE(opened) << opened.error().message;
    std::string bytes;
    for (const auto& l : lines) bytes += l + "\n";
    auto sent = client.net_stream_send(opened->stream_id,
                                       std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                       std::nullopt, true);
    ASSERT_TRUE(sent) << sent.error().message;
  }
  std::string row_line(const std::string& subnet, const std::string& endpoint, const std::string& node) {
    proto::Instance i;
    i.node = node;
    i.epoch = 5;
    return json::to_string(wire::RegistryUpdate{subnet, endpoint, i});
  }

  DaemonHome c{"gamma"};
  std::string c_id;
};

TEST_F(ForgedFeed, RowsTheSenderMayNotSpeakForStoreNothing) {
  push_from_c({row_line("home", "f-other", a_id), row_line("home", "f-self", b_id), row_line("home", "../up", c_id),
               row_line("elsewhere", "f-unheld", c_id), row_line("home", "c-ok", c_id)});
  ASSERT_TRUE(eventually([&] { return !rows_of(b, "c-ok", c_id).empty(); })) << logs() << "C:\n" << c.log();
  const auto snap = snapshot(b);
  for (const char* forged : {"f-other", "f-self", "../up", "f-unheld"}) EXPECT_FALSE(snap.by_id.contains(forged));
  EXPECT_FALSE(fs::exists(b.registry_dir() / "elsewhere.json"));

  // Tombstoned, C is not heard at all.
  ASSERT_TRUE(store::RosterStore::update_at(b.identity() / "roster.json", [&](store::RosterStore& r) {
    r.add_tombstone("home", c_id, "1");
    return true;
  }));
  push_from_c({row_line("home", "c-late", c_id)});
  ASSERT_TRUE(eventually([&] {
    const std::string log = b.log();
    return log.find("DISPATCH_REFUSED:") != std::string::npos && log.find("(from " + c_id + ")") != std::string::npos;
  })) << logs();
  EXPECT_FALSE(snapshot(b).by_id.contains("c-late"));
}

TEST_F(PumpedHomes, AnActiveRowReplacingADormantOneOfBTurnsAsLiveEndpointDormant) {
  // B's dormant dan reaches A first (A's own dan then collides with it and
  // is not advertised, so B keeps its row).
  ASSERT_NO_FATAL_FAILURE(make_perch(b, "dan", [](store::InfoJson& i) {
    i.status = "online";
    i.rest_state = "dormant";
  }));
  nudge(b);
  ASSERT_TRUE(eventually([&] {
    auto rows = rows_of(a, "dan", b_id);
    return rows.size() == 1 && rows[0].status == proto::InstanceStatus::Dormant;
  })) << logs();
  ASSERT_NO_FATAL_FAILURE(make_perch(a, "dan", [](store::InfoJson& i) { i.status = "online"; }));
  EXPECT_NE(store::read_info_json(a.env.kyt_home() / "ulkery" / "dan")->rest_state, "dormant");
  // B's dan wakes: its Active row replaces the Dormant one on A.
  const fs::path perch = b.env.kyt_home() / "ulkery" / "dan";
  auto info = store::read_info_json(perch);
  info->rest_state = "active";
  std::ofstream(perch / "info.json", std::ios::trunc) << info->serialize();
  nudge(b);
  EXPECT_TRUE(eventually([&] {
    auto mine = store::read_info_json(a.env.kyt_home() / "ulkery" / "dan");
    return mine && mine->rest_state == "dormant";
  })) << logs();
}

}  // namespace
}  // namespace kyt
