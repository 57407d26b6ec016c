// Advertising this node's perches into a registry host of a test data home.
#include "kyt-brain/local_advert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <variant>

#include "kyt-brain/node_ids_test_support.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-json/json_codec.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_record.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/time_texts.h"
#include "test-support/kyt_env.h"

namespace kyt::brain {
namespace {

namespace fs = std::filesystem;
using proto::InstanceStatus;

// The node id given to each registry host the fixture builds; rows carry it back as node, and as
// controller_node when an endpoint is controlled and no driver is named.
const std::string kSelf(64, 'a');

// Tests write real subnet, perch and settings files, let advertise_local_instances read them back,
// and check the returned records, the lines the host emitted and sometimes what it stored.
class LocalAdvertTest : public kyt::testing::KytTest {
 protected:
  LocalAdvertTest() { subnets({"lab"}); }

  // Starts from a new store and not from the saved one, so a later call has to name every subnet
  // it wants, lab included.
  void subnets(const std::vector<std::string>& names) {
    store::SubnetStore s;
    for (const auto& n : names) EXPECT_TRUE(s.create(n));
    EXPECT_TRUE(s.save());
  }
  // The emit callback holds this fixture, so a host must not outlive it, and several hosts in one
  // test share `lines`. The clock stands still at 1000, so differing epochs cannot come from time
  // passing.
  std::unique_ptr<daemon::RegistryHost> host(std::optional<std::string> label = std::nullopt) {
    return std::make_unique<daemon::RegistryHost>(daemon::RegistryHost::Setup{
        .node_id = kSelf,
        .registry_dir = store::identity_dir() / "registry",
        .epoch_file = store::identity_dir() / "epoch",
        .node_label = std::move(label),
        .machine_id = "m1",
        .now_ms = [] { return 1'000; },
        .emit = [this](std::string_view l) { lines.emplace_back(l); }});
  }
  // A perch whose info.json is `info` changed by `edit`.
  fs::path perch(const std::string& id, const std::function<void(store::InfoJson&)>& edit = {}) {
    const fs::path dir = store::ulkery_dir() / id;
    fs::create_directories(dir);
    store::InfoJson info = store::InfoJson::new_record(id, "1", 1, "s", "ready_agent");
    // Pid 1 and start "1" match no running process, so it is this status that makes the perch
    // count as live and bound.
    info.status = "online";
    // Set beforehand so that an advert with a single subnet has no home to fill in here; a test
    // about that step resets it.
    info.home_subnet = "lab";
    // Runs after the defaults, so an edit can override any of them. An empty function skips this
    // step and leaves the plain online ready_agent.
    if (edit) edit(info);
    // The temporary stream closes at the end of this statement, so the record is complete on disk
    // before a test reads it. Writing the same id again replaces the record, and no earlier edit
    // carries over.
    std::ofstream(dir / "info.json") << info.serialize();
    return dir;
  }
  // Keeps the endpoint rows and drops node label records, so counts taken from the result do not
  // depend on the host having a label.
  std::vector<wire::RegistryUpdate> rows(const std::vector<wire::RegistryFeedRecord>& out) {
    std::vector<wire::RegistryUpdate> r;
    for (const auto& rec : out)
      if (auto* u = std::get_if<wire::RegistryUpdate>(&rec)) r.push_back(*u);
    return r;
  }
  proto::Instance only_row(daemon::RegistryHost& h) {
    auto r = rows(advertise_local_instances(h, store::ulkery_dir()));
    EXPECT_EQ(r.size(), 1u);
    // A failed EXPECT does not stop the test, so an empty result yields a default row; calling
    // front() on an empty vector would be undefined.
    return r.empty() ? proto::Instance{} : r.front().instance;
  }

  kyt::testing::ScopedEnv env = kyt.enter();
  std::vector<std::string> lines;
};

TEST_F(LocalAdvertTest, StatusFollowsLivenessAndRestState) {
  struct Case {
    const char* status;
    std::optional<std::string> rest;
    InstanceStatus want;
  };
  // Rest state counts only while the perch is live: offline with "dormant" still gives Suspended,
  // because status_of returns before reading it. Among perches that are not live, an unbound one
  // is Dormant and the others are Suspended.
  const Case cases[] = {
      {"online", std::nullopt, InstanceStatus::Active},     {"online", "dormant", InstanceStatus::Dormant},
      {"online", "suspended", InstanceStatus::Suspended}, {"offline", "dormant", InstanceStatus::Suspended},
      {"unbound", std::nullopt, InstanceStatus::Dormant},
  };
  for (const Case& c : cases) {
    perch("bob", [&](store::InfoJson& i) {
      i.status = c.status;
      i.rest_state = c.rest;
    });
    auto h = host();
    const proto::Instance row = only_row(*h);
    EXPECT_EQ(row.status, c.want) << c.status << " " << c.rest.value_or("-");
    // The bound flag follows liveness alone, so an online endpoint at rest, Dormant or Suspended,
    // is still bound.
    EXPECT_EQ(row.bound, std::string(c.status) == "online") << c.status;
  }
}

TEST_F(LocalAdvertTest, RowFieldsComeFromInfoAndTheSettings) {
  // The node-wide text is the fallback for a record without resources of its own: the first case
  // gets "8 cores", the second keeps its "gpu".
  std::ofstream(store::data_home() / "daemon.json") << R"({"resources_blurb":"8 cores"})";
  struct Case {
    std::function<void(store::InfoJson&)> edit;
    std::function<void(const proto::Instance&)> check;
  };
  const Case cases[] = {
      {{}, [](const proto::Instance& r) {
         EXPECT_EQ(r.resources, "8 cores");
         EXPECT_FALSE(r.harness_only);
         EXPECT_EQ(r.controller_node, std::nullopt);
         EXPECT_EQ(r.endpoint_type, "ready_agent");
         EXPECT_EQ(r.node, kSelf);
         EXPECT_EQ(r.machine_id, "m1");
       }},
      {[](store::InfoJson& i) {
         i.resources = "gpu";
         // With controllable left unset, a live_agent is harness-only; the next case sets it to
         // true and the flag drops.
         i.state = "live_agent";
       },
       [](const proto::Instance& r) {
         EXPECT_EQ(r.resources, "gpu");
         EXPECT_TRUE(r.harness_only);
       }},
      {[](store::InfoJson& i) {
         i.state = "live_agent";
         i.controllable = true;
         // Controlled without driven_by means this node is the controller, so the row names kSelf.
         i.controlled = true;
       },
       [](const proto::Instance& r) {
         EXPECT_FALSE(r.harness_only);
         EXPECT_EQ(r.controller_node, kSelf);
         EXPECT_TRUE(r.controlled);
       }},
      {[](store::InfoJson& i) {
         i.controlled = true;
         // A named driver wins over the controlled flag: both are set here, and controller_node is
         // the peer instead of this node.
         i.driven_by = kPeer;
         i.last_active_ms = 77;
         i.adapter = "claude";
       },
       [](const proto::Instance& r) {
         EXPECT_EQ(r.controller_node, kPeer);
         EXPECT_EQ(r.last_active_ms, 77u);
         EXPECT_EQ(r.adapter, "claude");
       }},
  };
  for (const Case& c : cases) {
    perch("bob", c.edit);
    auto h = host();
    c.check(only_row(*h));
  }
}

// A row says its session is hosted when the broker lists it, and that none
// is only when a `kyt ready` of its own holds it and runs; a record whose
// process is gone, or a run's that is starting, says nothing, nor does any
// row when the broker did not answer.
TEST_F(LocalAdvertTest, EachRowSaysWhetherTheBrokerHostsItsSessionWhenTheBrokerAnswered) {
  // Builds an edit that ties the record to the test's own process with a start time of now, so the
  // liveness check finds it running. Only the state then separates a listener from a run.
  const auto running = [](const char* state) {
    return [state](store::InfoJson& i) {
      i.pid = store::PidValue{static_cast<std::uint32_t>(::getpid())};
      i.started = std::to_string(store::unix_seconds_now());
      i.state = state;
    };
  };
  perch("lsn", running("ready_agent"));
  perch("run", running("live_agent"));
  perch("gone");  // pid 1, registered at the first second of 1970: not its process
  const auto flags = [&](const std::optional<std::set<std::string>>& hosted) {
    auto h = host();
    std::map<std::string, std::optional<bool>> out;
    for (const wire::RegistryUpdate& u : rows(advertise_local_instances(*h, store::ulkery_dir(), hosted)))
      out[u.endpoint_id] = u.instance.hosted_session;
    return out;
  };
  using Flags = std::map<std::string, std::optional<bool>>;
  EXPECT_EQ(flags(std::set<std::string>{"lsn", "gone", "run"}), (Flags{{"gone", true}, {"lsn", true}, {"run", true}}));
  // An empty set means the broker answered and hosts nothing, which is different from nullopt.
  // Only lsn gets false: gone has no live process, and run is a live_agent, not a listener.
  EXPECT_EQ(flags(std::set<std::string>{}), (Flags{{"gone", std::nullopt}, {"lsn", false}, {"run", std::nullopt}}));
  EXPECT_EQ(flags(std::nullopt), (Flags{{"gone", std::nullopt}, {"lsn", std::nullopt}, {"run", std::nullopt}}));
}

TEST_F(LocalAdvertTest, RecentProjectsAreTheNewestDistinctFoldersOutsideThePerchTree) {
  const fs::path p = perch("bob");
  std::ofstream log(p / "sessions.log");
  auto entry = [&](const std::string& cwd) {
    // The folder goes into the JSON unescaped, so it must hold no quote or backslash.
    log << R"({"ts":"t","session_id":"s","trigger":"boot","cwd":")" << cwd << "\"}\n";
  };
  // Read from the newest entry, main is taken once and its 19 repeats are skipped, then the
  // perch's own folder is passed over. Seven places remain for proj-8 down to proj-2, so proj-1
  // and proj-0 fall outside the limit of eight.
  for (int i = 0; i < 9; ++i) entry("/nowhere/proj-" + std::to_string(i));
  entry((store::ulkery_dir() / "bob").string());
  for (int i = 0; i < 20; ++i) entry("/nowhere/main");
  // Flushes the buffered entries; recent_projects opens the file separately and could otherwise
  // see only part of the log.
  log.close();
  EXPECT_EQ(recent_projects(p, store::ulkery_dir()),
            (std::vector<std::string>{"main", "proj-8", "proj-7", "proj-6", "proj-5", "proj-4", "proj-3", "proj-2"}));
}

TEST_F(LocalAdvertTest, EachSubnetGetsItsOwnEpochAndHiddenEndpointsStayOut) {
  subnets({"lab", "ops"});
  perch("bob", [](store::InfoJson& i) { i.home_subnet.reset(); });
  perch("eve");
  ASSERT_TRUE(store::VisibilityStore::update([](store::VisibilityStore& v) {
    // Hides eve in ops only, so she must still appear in lab.
    v.overrides["eve"]["ops"] = true;
    return true;
  }));
  auto h = host("alpha");
  const auto out = advertise_local_instances(*h, store::ulkery_dir());
  std::vector<std::string> seen;
  std::set<std::uint64_t> epochs;
  for (const auto& rec : out) {
    if (auto* u = std::get_if<wire::RegistryUpdate>(&rec)) {
      seen.push_back(u->subnet + "/" + u->endpoint_id);
      epochs.insert(u->instance.epoch);
    } else {
      const auto& l = std::get<wire::NodeLabelUpdate>(rec);
      seen.push_back(l.subnet + "/label:" + l.label);
      epochs.insert(l.epoch);
    }
  }
  // Only the endpoint rows are sorted. The last two records stay where they are, which also checks
  // that labels come after the rows, in subnet order.
  std::sort(seen.begin(), seen.end() - 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"lab/bob", "lab/eve", "ops/bob", "lab/label:alpha", "ops/label:alpha"}));
  // Equal sizes mean no epoch was used twice: three rows and two labels need five different
  // values.
  EXPECT_EQ(epochs.size(), out.size());
  // Two subnets: no home subnet is filled in.
  EXPECT_FALSE(store::read_info_json(store::ulkery_dir() / "bob")->home_subnet);
  // The snapshot files are written.
  EXPECT_TRUE(fs::exists(store::identity_dir() / "registry" / "ops.json"));
}

// The collision is told when it starts and when it ends, not each cycle.
TEST_F(LocalAdvertTest, AnIdAnotherNodeHoldsCollidesOnceUntilItIsLetGo) {
  perch("bob");
  auto h = host();
  store::RosterStore roster;
  roster.upsert_member("lab", kPeer, "", "", std::nullopt, "", 1);
  proto::Instance theirs;
  theirs.node = kPeer;
  theirs.epoch = 1;
  h->merge_updates(kPeer, {wire::RegistryUpdate{"lab", "bob", theirs}}, daemon::TrustView{{"lab"}, roster});
  // While the peer holds bob in lab, this node's row is withheld in both cycles, yet the collision
  // line is emitted once.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(rows(advertise_local_instances(*h, store::ulkery_dir())).empty());
  const std::string line = "REGISTRY_COLLISION:lab:endpoint id 'bob' already exists in this subnet on node(s): " + kPeer;
  EXPECT_EQ(lines, (std::vector<std::string>{line}));
  // The host still knows only the peer's row, so the refused local one was not stored either.
  EXPECT_EQ(h->instances_of("bob"), std::vector<proto::Instance>{theirs});
  theirs.status = InstanceStatus::Offline;
  // The epoch rises from 1 to 2 along with the Offline status, so this merge carries a later state
  // of the same row.
  theirs.epoch = 2;
  h->merge_updates(kPeer, {wire::RegistryUpdate{"lab", "bob", theirs}}, daemon::TrustView{{"lab"}, roster});
  EXPECT_EQ(rows(advertise_local_instances(*h, store::ulkery_dir())).size(), 1u);
  // The second cycle sends the row again though nothing changed, and adds no further line.
  EXPECT_EQ(rows(advertise_local_instances(*h, store::ulkery_dir())).size(), 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{line, "REGISTRY_COLLISION_ENDED:lab:endpoint id 'bob' is held by this node now"}));
}

TEST_F(LocalAdvertTest, AnErasedPerchIsAdvertisedOfflineOnce) {
  perch("bob");
  auto h = host();
  // This first advert is needed: the host can only report a perch as gone if it has stored a row
  // for it.
  EXPECT_EQ(only_row(*h).status, InstanceStatus::Active);
  fs::remove_all(store::ulkery_dir() / "bob");
  const auto healed = rows(advertise_local_instances(*h, store::ulkery_dir()));
  ASSERT_EQ(healed.size(), 1u);
  EXPECT_EQ(healed[0].instance.status, InstanceStatus::Offline);
  EXPECT_FALSE(healed[0].instance.bound);
  EXPECT_EQ(lines, std::vector<std::string>{"ROSTER_GHOST_HEAL:lab: erased perch advertised offline"});
  EXPECT_TRUE(rows(advertise_local_instances(*h, store::ulkery_dir())).empty());
  EXPECT_EQ(lines.size(), 1u);
}

// A record that is JSON but lacks the pid, status and session id is
// damaged: never advertised, and one advertised before goes offline.
TEST_F(LocalAdvertTest, ADamagedRecordIsNotAdvertised) {
  perch("bob");
  auto h = host();
  EXPECT_EQ(only_row(*h).status, InstanceStatus::Active);
  // Replaces the good record while the folder stays, so the row goes offline because of the damage
  // and not because the perch is missing.
  std::ofstream(store::ulkery_dir() / "bob" / "info.json") << R"({"id":"bob","state":"ready_agent","started":"1"})";
  const auto after = rows(advertise_local_instances(*h, store::ulkery_dir()));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].instance.status, InstanceStatus::Offline);
  EXPECT_FALSE(after[0].instance.bound);
  perch("eve");
  std::ofstream(store::ulkery_dir() / "eve" / "info.json") << R"({"id":"eve","state":"ready_agent","started":"1"})";
  // Covers both perches: eve was damaged before her first advert and has no row to take back, and
  // bob's offline row is not sent a second time.
  EXPECT_TRUE(rows(advertise_local_instances(*h, store::ulkery_dir())).empty());
}

TEST_F(LocalAdvertTest, WithoutSubnetsNothingIsStored) {
  // Undoes the subnet the fixture constructor saved. The host gets a label so that the empty
  // result also shows no label record is sent without a subnet.
  std::filesystem::remove(store::identity_dir() / "subnet.json");
  perch("bob");
  auto h = host("alpha");
  EXPECT_TRUE(advertise_local_instances(*h, store::ulkery_dir()).empty());
  EXPECT_TRUE(h->instances_of("bob").empty());
}

}  // namespace
}  // namespace kyt::brain
