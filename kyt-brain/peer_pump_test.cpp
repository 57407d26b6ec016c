// The pump loop against a scripted broker link, scripted tasks and a clock
// that moves only when the loop sleeps or the test moves it.
#include "kyt-brain/peer_pump.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <tuple>

#include "kyt-brain/node_ids_test_support.h"
#include "kyt-identity/attachment_store.h"
#include "kyt-identity/peer_addr_store.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_reader.h"
#include "kyt-store/read_text_file.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Peers are visited in id order, so B comes before C in the expected lists. The exchange log keeps
// just the first letter of an id.
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// Serves queued events in order and reports TimedOut as soon as the queue is empty, whatever the
// deadline. A cycle with unanswered dials therefore ends at once and leaves the fake clock where
// it was.
struct FakeLink : PumpLink {
  std::vector<std::string> dialled;  // node ids, in order
  // What a dial does: queue events, or fail.
  std::function<daemon::BrokerResult<void>(const std::string& node)> on_dial;
  std::deque<proto::NetPresenceEvent> events;

  daemon::BrokerResult<void> dial_submit(const json::Value& addr) override {
    // Needs an address with an "id" member; the fallback set in make() and the address stored by a
    // test both have one.
    const std::string node = addr.find("id")->as_string();
    dialled.push_back(node);
    if (on_dial) return on_dial(node);
    return {};
  }
  daemon::BrokerResult<std::optional<proto::NetPresenceEvent>> next_presence(PumpInstant) override {
    if (events.empty()) return std::unexpected(daemon::BrokerError{proto::IpcErrc::TimedOut, "deadline", 0});
    auto e = events.front();
    events.pop_front();
    return e;
  }
  // The fake tasks read only the connection number from their context, so a null client is enough.
  daemon::BrokerClient* requests() override { return nullptr; }
};

proto::NetPresenceEvent presence(std::string kind, const std::string& node, std::uint64_t conn,
                                 std::optional<std::string> reason = std::nullopt) {
  proto::NetPresenceEvent e;
  e.kind = std::move(kind);
  e.conn_id = conn;
  e.remote_id_hex = node;
  e.reason = std::move(reason);
  return e;
}

struct Log {
  std::vector<std::string> exchanges;  // "task:subnet:node:conn"
  std::vector<std::string> lines;
};

// Logs an exchange before asking fail for its result, so failed exchanges show up in the log as
// well. Without fail, each one succeeds.
struct FakeTask : PumpTask {
  FakeTask(std::string name, std::chrono::milliseconds period, Log& log) : name(std::move(name)), every(period), log(log) {}
  std::chrono::milliseconds period() const override { return every; }
  // Reading clears the flag, so one nudge makes the task due for a single turn.
  bool take_nudge() override { return std::exchange(nudged, false); }
  void tick() override { ++ticks; }
  PumpResult exchange(const PumpCtx& ctx, std::string_view subnet, std::string_view node, const PumpView&) override {
    log.exchanges.push_back(fmt::format("{}:{}:{}:{}", name, subnet, node.substr(0, 1), ctx.conn_id));
    if (fail) return fail(subnet, node);
    return {};
  }
  std::string name;
  std::chrono::milliseconds every;
  Log& log;
  bool nudged = false;
  int ticks = 0;
  std::function<PumpResult(std::string_view, std::string_view)> fail;
};

// Writes real store files into a temporary directory: this node is in "lab", B is in "lab" and
// "ops". A task that runs through with B therefore logs two exchanges, "lab" first. The pump loads
// the stores in each cycle, so a test may change and save the roster before a turn.
class PeerPumpTest : public ::testing::Test {
 protected:
  PeerPumpTest() {
    paths = PumpPaths::under(tmp.path());
    store::SubnetStore subnets;
    for (const char* name : {"lab", "ops"})
      subnets.subnets.push_back({name, std::string(40, '0'), 1, std::nullopt, std::nullopt, "1", false});
    // A fatal ASSERT returns from its function in a way a constructor does not allow, hence EXPECT
    // here.
    EXPECT_TRUE(subnets.save_to(paths.subnet_json));
    roster.upsert_member("lab", kOwn, "", "", std::nullopt, "", 1);
    roster.upsert_member("lab", kB, "", "", std::nullopt, "", 1);
    roster.upsert_member("ops", kB, "", "", std::nullopt, "", 1);
    save_roster();
  }
  void save_roster() { ASSERT_TRUE(roster.save_to(paths.subnet_json.parent_path() / "roster.json")); }

  // A pump with tasks of the given periods (first one named "reg").
  void make(std::vector<std::chrono::milliseconds> periods) {
    std::vector<std::unique_ptr<PumpTask>> list;
    const char* names[] = {"reg", "notif", "sync", "rel"};
    for (std::size_t i = 0; i < periods.size(); ++i) {
      auto task = std::make_unique<FakeTask>(names[i], periods[i], log);
      // The raw pointer stays good after the list is moved into the pump, since moving a
      // unique_ptr leaves the task where it is. It must not be used once the pump is gone.
      tasks.push_back(task.get());
      list.push_back(std::move(task));
    }
    PumpSetup setup;
    setup.own_node = kOwn;
    setup.paths = paths;
    // Gives each node an address, so no peer is passed over for lack of one.
    setup.fallback_addr = [](std::string_view node) {
      return json::parse(R"({"id":")" + std::string(node) + R"(","addrs":[]})").value();
    };
    setup.emit = [this](std::string_view line) { log.lines.emplace_back(line); };
    setup.peer_disconnected = [this](const std::string& node, std::uint64_t conn_id, bool said_stop) {
      ended.push_back({node, conn_id, said_stop});
    };
    setup.clock.now = [this] { return now; };
    // Sleeping only moves the fake clock, so the tests run without delay and can measure the idle
    // sleep exactly.
    setup.clock.sleep = [this](std::chrono::milliseconds d) { now += d; };
    setup.clock.unix_ms = [this] { return unix_ms; };
    pump = std::make_unique<PeerPump>(link, std::move(list), setup);
  }
  // A failed ASSERT leaves this helper only; the test body carries on after the call.
  void turn() {
    auto r = pump->turn();
    ASSERT_TRUE(r) << r.error().text;
  }

  kyt::testing::TempDir tmp;
  PumpPaths paths;
  store::RosterStore roster;
  FakeLink link;
  Log log;
  std::vector<FakeTask*> tasks;
  // The ends of connections the pump passed on: node, connection, whether
  // the peer said it stops.
  std::vector<std::tuple<std::string, std::uint64_t, bool>> ended;
  // Declared after link and log, and so destroyed before them: the pump refers to the one, its
  // tasks to the other.
  std::unique_ptr<PeerPump> pump;
  PumpInstant now{std::chrono::hours(1000)};
  std::uint64_t unix_ms = 1'700'000'000'000;
};

// Five doublings take 5 s to 160 s; the sixth would give 320 s and is cut to 300 s, where the
// eighth raise stays. All raises use the same t, so the last wait ends at t + 300 s, an instant
// that no longer counts as waiting.
TEST(DialBackoff, DoublesFromFiveSecondsUpToFiveMinutesAndClears) {
  DialBackoff backoff;
  const PumpInstant t{std::chrono::hours(1)};
  std::vector<long> seen;
  for (int i = 0; i < 8; ++i) {
    backoff.raise("x", t);
    seen.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(*backoff.current("x")).count()));
  }
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 300, 300}));
  EXPECT_TRUE(backoff.waiting("x", t + 299s));
  EXPECT_FALSE(backoff.waiting("x", t + 300s));
  backoff.clear("x");
  EXPECT_FALSE(backoff.current("x"));
}

// With T as the start: the dial at T fails and blocks the node until T + 5 s. The turn at T + 4 s
// skips it, and the one at T + 6 s fails again, now for 10 s. The refusal at T + 17 s raises that
// to 20 s, and at T + 38 s the node connects.
TEST_F(PeerPumpTest, AFailedDialWaitsOutItsBackoffAndKeepsTheStoredAddress) {
  const json::Value stored = json::parse(R"({"id":")" + kB + R"(","addrs":[{"Ip":"10.0.0.2:7"}]})").value();
  ASSERT_TRUE(store::PeerAddrStore::record(paths.peer_addrs, kB, stored));
  make({1s});
  link.on_dial = [this](const std::string& node) {
    // Queued while the pump is still submitting dials, the event is read in the presence wait of
    // the same turn.
    link.events.push_back(presence("dial-failed", node, 0));
    return daemon::BrokerResult<void>{};
  };
  turn();
  EXPECT_EQ(link.dialled, std::vector<std::string>{kB});
  // The event has no reason, so the line carries the default text.
  EXPECT_EQ(log.lines, std::vector<std::string>{"PUMP_PEER_FAIL:" + kB + ":dial failed"});
  // The stored address stays for the next try.
  EXPECT_EQ(store::PeerAddrStore::load_from(paths.peer_addrs).addrs.at(kB), stored);

  now += 4s;  // within the 5 s back-off: no dial
  turn();
  EXPECT_EQ(link.dialled.size(), 1u);
  now += 2s;
  link.on_dial = [this](const std::string& node) {
    link.events.push_back(presence("dial-failed", node, 0, "no route"));
    return daemon::BrokerResult<void>{};
  };
  turn();
  EXPECT_EQ(link.dialled.size(), 2u);
  EXPECT_EQ(log.lines.back(), "PUMP_PEER_FAIL:" + kB + ":no route");
  EXPECT_EQ(pump->backoff().current(kB), std::chrono::milliseconds(10s));

  // A refused dial request backs off too; a connection clears it.
  now += 11s;
  // The submit itself fails here, so no event follows, and the error's message takes the place of
  // the reason. The kind is Io because TimedOut would end the run instead.
  link.on_dial = [](const std::string&) {
    return daemon::BrokerResult<void>(std::unexpected(daemon::BrokerError{proto::IpcErrc::Io, "net disabled", 0}));
  };
  turn();
  EXPECT_EQ(log.lines.back(), "PUMP_PEER_FAIL:" + kB + ":net disabled");
  EXPECT_EQ(pump->backoff().current(kB), std::chrono::milliseconds(20s));
  now += 21s;
  link.on_dial = [this](const std::string& node) {
    link.events.push_back(presence("connected", node, 7));
    return daemon::BrokerResult<void>{};
  };
  turn();
  // The entry is gone, not just expired, so a later failure would start at 5 s again.
  EXPECT_FALSE(pump->backoff().current(kB));
  EXPECT_EQ(pump->connected().at(kB), 7u);
  // The failed dials led to no exchange; the one connection gives one per shared subnet.
  EXPECT_EQ(log.exchanges, (std::vector<std::string>{"reg:lab:b:7", "reg:ops:b:7"}));
}

TEST_F(PeerPumpTest, ConnectedPeersGetEachDueTaskPerSharedSubnetAndAFailureDropsOnlyThatPeer) {
  roster.upsert_member("lab", kC, "", "", std::nullopt, "", 1);
  save_roster();
  make({1s, 1s});
  link.on_dial = [this](const std::string& node) {
    link.events.push_back(presence("connected", node, node == kB ? 1 : 2));
    return daemon::BrokerResult<void>{};
  };
  tasks[1]->fail = [](std::string_view subnet, std::string_view node) -> PumpResult {
    if (node.starts_with("b") && subnet == "lab") return std::unexpected(pump_failure("refused"));
    return {};
  };
  turn();
  // Both dials are submitted before the first event is read. B's round ends at its failure in
  // "lab", so nothing is logged for its second subnet "ops", while C's round runs to its end.
  EXPECT_EQ(log.exchanges,
            (std::vector<std::string>{"reg:lab:b:1", "notif:lab:b:1", "reg:lab:c:2", "notif:lab:c:2"}));
  EXPECT_EQ(log.lines, std::vector<std::string>{"PUMP_PEER_FAIL:" + kB + ":refused"});
  EXPECT_FALSE(pump->connected().contains(kB));
  EXPECT_TRUE(pump->connected().contains(kC));
  EXPECT_EQ(tasks[0]->ticks, 1);
  EXPECT_EQ(tasks[1]->ticks, 0);  // only the registry task has a tick

  // A time-out ends the run.
  now += 2s;
  tasks[0]->fail = [](std::string_view, std::string_view) -> PumpResult {
    return std::unexpected(PumpError{true, "brain IPC read deadline elapsed"});
  };
  // B had one failure and no back-off, so it is dialed again first. C is still connected and is
  // pumped before the presence wait, so the time-out comes from its exchange and leaves turn() as
  // an error.
  auto r = pump->turn();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out);
}

// Tells one failure, which is redialed without delay, from two in a row, which back off. Each dial
// hands out a new connection number, so the log shows which connection an exchange used.
TEST_F(PeerPumpTest, AFailedExchangeDialsAfreshAtTheNextCycleAndFailingAgainBacksOff) {
  make({1s});
  std::uint64_t next_conn = 1;
  link.on_dial = [&](const std::string& node) {
    link.events.push_back(presence("connected", node, next_conn++));
    return daemon::BrokerResult<void>{};
  };
  // Counts failing exchanges, and since a failure ends the peer's round, each one uses up a whole
  // cycle.
  int failures_left = 1;
  tasks[0]->fail = [&](std::string_view, std::string_view) -> PumpResult {
    if (failures_left == 0) return {};
    --failures_left;
    return std::unexpected(pump_failure("stream closed"));
  };
  const auto cycle = [&] {
    now += 2s;
    turn();
  };

  turn();  // dialled, connected on 1, the exchange fails: no back-off
  EXPECT_EQ(log.lines, std::vector<std::string>{"PUMP_PEER_FAIL:" + kB + ":stream closed"});
  EXPECT_FALSE(pump->connected().contains(kB));
  EXPECT_FALSE(pump->backoff().current(kB));
  cycle();  // dialled again at once; the exchanges on 2 succeed
  EXPECT_EQ(link.dialled.size(), 2u);
  // Connection 1 shows "lab" alone because the failure there kept "ops" from being tried.
  EXPECT_EQ(log.exchanges, (std::vector<std::string>{"reg:lab:b:1", "reg:lab:b:2", "reg:ops:b:2"}));

  // A success in between starts the count again: one failure redials, the
  // one after it in a row backs off.
  failures_left = 2;
  cycle();  // fails on 2
  EXPECT_FALSE(pump->backoff().current(kB));
  cycle();  // dialled, fails on 3
  // The first of these two cycles still had connection 2 and made no dial; only the second one
  // did, which brings the total to three.
  EXPECT_EQ(link.dialled.size(), 3u);
  EXPECT_EQ(log.exchanges.back(), "reg:lab:b:3");
  EXPECT_EQ(log.lines.size(), 3u);
  // The failures on 2 and 3 are the first and second since the last success, so the node gets its
  // first back-off rather than a doubled one.
  EXPECT_EQ(pump->backoff().current(kB), std::chrono::milliseconds(5s));
  cycle();  // within the back-off: no dial
  EXPECT_EQ(link.dialled.size(), 3u);
}

TEST_F(PeerPumpTest, DetachedSubnetsTombstonesAndThisNodeAreNoPeers) {
  // C is a member of "ops", which stays attached, and tombstoned there.
  roster.upsert_member("ops", kC, "", "", std::nullopt, "", 1);
  roster.add_tombstone("ops", kC, "1");
  save_roster();
  ASSERT_TRUE(store::AttachmentStore::from_names(std::vector<std::string>{"lab"})
                  .save_to(paths.subnet_json.parent_path() / "attachment.json"));
  make({1s});
  turn();
  // B is reached through "ops" only ("lab" is detached); C is tombstoned;
  // this node is no peer.
  EXPECT_EQ(link.dialled, std::vector<std::string>{kB});
  // The dial is accepted but brings no event in this test, so B is still unconnected. The next
  // cycle dials it again and then finds this event in its wait.
  link.events.push_back(presence("connected", kB, 3));
  now += 2s;
  turn();
  EXPECT_EQ(log.exchanges, std::vector<std::string>{"reg:ops:b:3"});
}

// C is in no roster here: its connection and address are recorded, but it gets no exchange.
TEST_F(PeerPumpTest, PresenceEventsForOthersAndDisconnectsOnlyUpdateTheTables) {
  make({1h});
  link.on_dial = [](const std::string&) { return daemon::BrokerResult<void>{}; };
  proto::NetPresenceEvent stranger = presence("connected", kC, 9);
  stranger.remote_addr = json::parse(R"({"id":"c","addrs":[]})").value();
  link.events = {stranger, presence("connected", kB, 4), presence("connected", std::string(64, 'd'), 4),
                 presence("disconnected", kB, 4)};
  turn();
  EXPECT_EQ(log.exchanges, (std::vector<std::string>{"reg:lab:b:4", "reg:ops:b:4"}));
  // Two nodes were given connection 4, B and the one of d's. Entries are matched by number alone,
  // so its end removes both and leaves C on 9.
  EXPECT_EQ(pump->connected().size(), 1u);
  EXPECT_TRUE(pump->connected().contains(kC));
  EXPECT_TRUE(store::PeerAddrStore::load_from(paths.peer_addrs).addrs.contains(kC));
}

// Between cycles the pump still takes what the network host reports: the
// end of each connection is passed on at once, saying whether the peer
// stopped, and a connection that came is used by the next cycle without a
// dial.
// A connection whose peer's process is gone (its port unreachable, or
// silent for the idle timeout) is the peer's end like a stop, unless another
// connection to it is left; a reset (the peer came back) is not.
TEST_F(PeerPumpTest, APeerWhoseProcessIsGoneIsDownUnlessAnotherConnectionIsLeft) {
  make({1h});
  const std::string kD(64, 'd');
  const std::string unreachable(proto::kPresenceNodeUnreachable), silent(proto::kPresenceNodeSilent);
  // The second event for C replaces 5 with 6 in the table, so 6 is the connection that is left
  // when 5 ends.
  link.events = {presence("connected", kB, 4), presence("connected", kC, 5), presence("connected", kC, 6),
                 presence("connected", kD, 7)};
  turn();
  ended.clear();
  link.events = {presence("disconnected", kB, 4, unreachable), presence("disconnected", kC, 5, silent),
                 presence("disconnected", kD, 7, std::string("stateless reset"))};
  turn();
  // B was unreachable with no other connection, so it is down. C fell silent on 5 but still has 6.
  // The reset on 7 is not one of the reasons that mean a peer is gone.
  EXPECT_EQ(ended, (std::vector<std::tuple<std::string, std::uint64_t, bool>>{
                       {kB, 4, true}, {kC, 5, false}, {kD, 7, false}}));
  // 6 was the last connection to C, so the same reason now means that it is down.
  link.events = {presence("disconnected", kC, 6, silent)};
  turn();
  EXPECT_EQ(std::get<2>(ended.back()), true);
}

TEST_F(PeerPumpTest, IdleTurnsTakeThePresenceEventsAndPassOnAPeersStop) {
  make({1h});
  link.on_dial = [this](const std::string& node) {
    link.events.push_back(presence("connected", node, 4));
    return daemon::BrokerResult<void>{};
  };
  turn();
  ASSERT_EQ(pump->connected().at(kB), 4u);
  // From here on a dial would bring no connection, so the later exchanges can only come from
  // events the test queues.
  link.on_dial = nullptr;

  // Connection 8 was not in the table, yet its end is passed on too. It has no reason, so it is
  // not taken for a stop.
  link.events = {presence("disconnected", kC, 8), presence("disconnected", kB, 4, std::string(proto::kPresenceNodeStopped))};
  const PumpInstant before = now;
  turn();  // nothing due
  // Both events are taken in one idle turn, followed by a single sleep.
  EXPECT_EQ(now - before, 200ms);
  EXPECT_EQ(ended, (std::vector<std::tuple<std::string, std::uint64_t, bool>>{{kC, 8, false}, {kB, 4, true}}));
  EXPECT_TRUE(pump->connected().empty());
  EXPECT_TRUE(link.events.empty());

  // Taken in an idle turn, so the connection is noted but nothing is exchanged on it yet.
  link.events = {presence("connected", kB, 5)};
  turn();
  EXPECT_EQ(pump->connected().at(kB), 5u);
  // The hour is not over, so only the nudge starts this cycle. It finds B connected on 5 and pumps
  // it without a dial.
  tasks[0]->nudged = true;
  turn();
  EXPECT_EQ(link.dialled.size(), 1u);
  EXPECT_EQ(log.exchanges, (std::vector<std::string>{"reg:lab:b:4", "reg:ops:b:4", "reg:lab:b:5", "reg:ops:b:5"}));
}

TEST_F(PeerPumpTest, ANudgeMakesItsTaskDueAtTheNextTurnAndIdleTurnsSleep) {
  make({1h, 1h});
  turn();
  EXPECT_EQ(link.dialled.size(), 1u);
  const PumpInstant before = now;
  turn();  // nothing due: one 200 ms sleep, no cycle
  EXPECT_EQ(now - before, 200ms);
  EXPECT_EQ(link.dialled.size(), 1u);
  tasks[0]->nudged = true;
  turn();
  EXPECT_EQ(tasks[0]->ticks, 2);
  // The accepted dials bring no event and no failure, so B is neither connected nor backing off,
  // and each cycle dials it again.
  EXPECT_EQ(link.dialled.size(), 2u);
}

// The second turn comes 4 s after the first write and leaves the file alone. It is idle and adds
// its own 200 ms sleep, so the third turn comes at 5.2 s and writes the wall time moved on by 1000
// ms. An unreadable file compares as empty text and fails the check.
TEST_F(PeerPumpTest, TheHeartbeatIsRewrittenAtMostEveryFiveSeconds) {
  make({1h});
  turn();
  EXPECT_EQ(store::read_text_file(paths.heartbeat).value_or(""), "1700000000000");
  unix_ms += 1000;
  now += 4s;
  turn();
  EXPECT_EQ(store::read_text_file(paths.heartbeat).value_or(""), "1700000000000");
  now += 1s;
  turn();
  EXPECT_EQ(store::read_text_file(paths.heartbeat).value_or(""), "1700000001000");
}

}  // namespace
}  // namespace kyt::brain
