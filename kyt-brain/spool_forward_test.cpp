// Sending on the rows a spool still holds for an id that runs on another
// machine now: when it is done, and that a row is marked only on the
// node's answer and every try of a row repeats its operation id.
#include "kyt-brain/spool_forward.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/spool.h"
#include "test-support/kyt_env.h"

namespace kyt::brain {
namespace {

const std::string kBeta(64, 'b');
const std::string kGamma(64, 'c');

TEST(SpoolForwardTarget, OnlyAnIdThatRestsHereAndRunsOnExactlyOneOtherMachine) {
  const struct {
    const char* name;
    ForwardFacts facts;
    std::optional<std::string> target;
  } cases[] = {
      {"moved with rows", {true, 3, false, {kBeta}}, kBeta},
      {"nothing queued", {true, 0, false, {kBeta}}, std::nullopt},
      {"runs here again", {true, 3, true, {kBeta}}, std::nullopt},
      {"no other holder", {true, 3, false, {}}, std::nullopt},
      {"ambiguous", {true, 3, false, {kBeta, kGamma}}, std::nullopt},
      {"purged", {false, 3, false, {kBeta}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(forward_target(c.facts), c.target) << c.name;
}

// This node and beta (and gamma) in subnet "home"; the id "fw" stopped
// here with queued rows, and the registry listing it live on `holders`.
class SpoolForward : public ::testing::Test {
 protected:
  void SetUp() override {
    store::SubnetStore subnets;
    ASSERT_TRUE(subnets.create("home"));
    std::filesystem::create_directories(store::identity_dir());
    ASSERT_TRUE(subnets.save_to(store::identity_dir() / "subnet.json"));
    ASSERT_TRUE(store::RosterStore::update([](store::RosterStore& r) {
      r.upsert_member("home", kBeta, "beta", "", std::nullopt, "1", 0);
      r.upsert_member("home", kGamma, "gamma", "", std::nullopt, "1", 0);
      return true;
    }));
    own_ = proto::key_to_hex(store::load_node_key()->verifying_key().bytes());
    reset();
  }

  // One holder, beta, and a stopped perch with five queued rows.
  void reset() {
    list_on({kBeta});
    const auto perch = store::perch_dir("fw");
    std::filesystem::remove_all(perch);
    std::filesystem::create_directories(perch);
    ASSERT_TRUE(store::write_info_json(perch, store::InfoJson::new_record("fw", "100", 1, "", "ready_agent")));
    ASSERT_TRUE(store::set_info_status(perch, "offline"));
    for (int n = 1; n <= 5; ++n) ASSERT_TRUE(store::Spool::enqueue_default(perch, "x1", "msg " + std::to_string(n)));
  }

  void list_on(const std::vector<std::string>& holders) {
    proto::SubnetRegistry registry;
    for (const std::string& node : holders) {
      proto::Instance row;
      row.node = node;
      row.epoch = 1;
      row.node_label = node == kBeta ? "beta" : "gamma";
      row.bound = true;
      registry.by_id["fw"].push_back(row);
    }
    std::filesystem::create_directories(store::registry_snapshot_dir());
    std::ofstream(store::registry_snapshot_dir() / "home.json") << proto::subnet_registry_text(registry);
  }

  std::vector<std::string> pending_bodies() const {
    std::vector<std::string> out;
    const auto rows = store::Spool::pending_rows(store::perch_dir("fw"));
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& row : *rows) out.push_back(row.body);
    return out;
  }

  kyt::testing::KytEnv home_;
  kyt::testing::ScopedEnv scope_ = home_.enter();
  std::string own_;
};

using Kind = remote::RemoteOpOutcome::Kind;

TEST_F(SpoolForward, RowsGoInOrderAndAreMarkedOnlyOnTheAnswerWithTheirIdRepeatedOnTheNextTry) {
  std::vector<wire::WanMessage> tried;
  std::size_t answer_ok = 2;  // the third send goes unanswered
  const ForwardSend send = [&](const std::string& node, const wire::WanMessage& m) {
    EXPECT_EQ(node, kBeta);
    tried.push_back(m);
    return remote::RemoteOpOutcome{tried.size() <= answer_ok ? Kind::Ok : Kind::Unconfirmed, node, ""};
  };
  const ForwardBatch first = forward_queued("fw", own_, send);
  EXPECT_EQ(first.node, kBeta);
  EXPECT_EQ(first.sent, 2u);
  EXPECT_EQ(first.left, 3u);
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(pending_bodies(), (std::vector<std::string>{"msg 3", "msg 4", "msg 5"}));
  EXPECT_EQ(forward_batch_line("fw", first),
            "SPOOL_FORWARDED:fw -> " + kBeta + ": 2 queued messages sent on, 3 left queued: delivery not confirmed");

  answer_ok = 100;
  const ForwardBatch second = forward_queued("fw", own_, send);
  EXPECT_EQ(second.sent, 3u);
  EXPECT_EQ(second.left, 0u);
  ASSERT_EQ(tried.size(), 6u);
  std::vector<std::string> bodies;
  for (const auto& m : tried) {
    EXPECT_EQ(m.target, "fw");
    EXPECT_EQ(m.from, "x1");
    EXPECT_TRUE(m.op_id.starts_with(own_ + ":fwd:")) << m.op_id;
    bodies.push_back(m.body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"msg 1", "msg 2", "msg 3", "msg 3", "msg 4", "msg 5"}));
  // The unanswered row goes again under the same id; every other row has its own.
  EXPECT_EQ(tried[2].op_id, tried[3].op_id);
  EXPECT_NE(tried[0].op_id, tried[1].op_id);
  EXPECT_NE(tried[1].op_id, tried[2].op_id);
  EXPECT_TRUE(pending_bodies().empty());
  const auto audit = store::Spool::audit_rows(store::perch_dir("fw"));
  ASSERT_TRUE(audit);
  for (const auto& row : *audit) EXPECT_EQ(row.taken_leg.value_or(""), "forward") << row.id;
}

// A row another node's send stored here goes on too, however it was
// stored, naming that node as its origin (the receiver checks its access
// as well as this machine's); a row sent from this machine names none.
TEST_F(SpoolForward, RowsAnotherNodeSentHereGoOnNamingThatNode) {
  const auto perch = store::perch_dir("fw");
  const std::string seen = kGamma + "/op-1";
  const struct {
    const char* name;
    std::function<void()> store;
  } cases[] = {
      {"spooled by the receiver", [&] { ASSERT_TRUE(store::Spool::enqueue_remote(perch, "c1", "from gamma", seen)); }},
      {"held by a listener that ended",
       [&] {
         auto db = store::open_spool(perch);
         ASSERT_TRUE(db);
         auto id = store::Spool::claim_remote(*db, "c1", "from gamma", seen);
         ASSERT_TRUE(id && *id);
         ASSERT_TRUE(store::Spool::release_claims(perch, {**id}));
       }},
      {"a live copy its sender gave up on",
       [&] {
         ASSERT_TRUE(store::Spool::enqueue_after_live(perch, "c1", "from gamma", "default", "any", false, "ref-1", 0,
                                                      store::origin_of_seen_key(seen)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.store();
    ASSERT_TRUE(store::Spool::enqueue_default(perch, "x1", "msg 6"));
    ASSERT_TRUE(store::Spool::enqueue_active_only(perch, "x1", "deferred"));
    std::vector<std::string> bodies;
    std::vector<std::optional<std::string>> origins;
    const ForwardBatch batch = forward_queued("fw", own_, [&](const std::string& node, const wire::WanMessage& m) {
      bodies.push_back(m.body);
      origins.push_back(m.origin);
      EXPECT_TRUE(m.op_id.starts_with(own_ + ":fwd:")) << m.op_id;
      return remote::RemoteOpOutcome{Kind::Ok, node, ""};
    });
    EXPECT_EQ(batch.sent, 7u);
    EXPECT_EQ(bodies,
              (std::vector<std::string>{"msg 1", "msg 2", "msg 3", "msg 4", "msg 5", "from gamma", "msg 6"}));
    const std::optional<std::string> none;
    EXPECT_EQ(origins, (std::vector<std::optional<std::string>>{none, none, none, none, none, kGamma, none}));
    // A deferred row waits for the target's own poll here.
    EXPECT_EQ(pending_bodies(), std::vector<std::string>{"deferred"});
    EXPECT_EQ(forward_target(forward_facts("fw")), std::nullopt);
  }
}

// The machine the id runs on refuses the node a row came from: the row
// stays here, said in the batch line, and the rows after it wait with it.
TEST_F(SpoolForward, ARowTheReceiverRefusesStaysQueued) {
  const auto perch = store::perch_dir("fw");
  reset();
  ASSERT_TRUE(store::Spool::enqueue_remote(perch, "c1", "from gamma", kGamma + "/op-2"));
  const ForwardBatch batch = forward_queued("fw", own_, [&](const std::string& node, const wire::WanMessage& m) {
    return remote::RemoteOpOutcome{m.origin ? Kind::Refused : Kind::Ok, node, ""};
  });
  EXPECT_EQ(batch.sent, 5u);
  EXPECT_EQ(batch.left, 1u);
  EXPECT_EQ(pending_bodies(), std::vector<std::string>{"from gamma"});
  EXPECT_EQ(forward_batch_line("fw", batch),
            "SPOOL_FORWARDED:fw -> " + kBeta +
                ": 5 queued messages sent on, 1 left queued: its access list there refuses this machine or the one "
                "the message came from");
}

TEST_F(SpoolForward, NothingGoesWhileTheIdRunsHereIsAmbiguousOrIsPurged) {
  std::size_t sends = 0;
  const ForwardSend send = [&](const std::string& node, const wire::WanMessage&) {
    ++sends;
    return remote::RemoteOpOutcome{Kind::Ok, node, ""};
  };
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"runs here", [] { ASSERT_TRUE(store::set_info_status(store::perch_dir("fw"), "online")); }},
      {"ambiguous", [this] { list_on({kBeta, kGamma}); }},
      {"no other holder", [this] { list_on({}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.make();
    const ForwardBatch batch = forward_queued("fw", own_, send);
    EXPECT_EQ(batch.sent + batch.left, 0u);
    EXPECT_EQ(forward_batch_line("fw", batch), std::nullopt);
    EXPECT_EQ(pending_bodies().size(), 5u);
  }
  std::filesystem::remove_all(store::perch_dir("fw"));
  EXPECT_EQ(forward_queued("fw", own_, send).sent, 0u);
  EXPECT_FALSE(std::filesystem::exists(store::perch_dir("fw"))) << "a purged perch is not made again";
  EXPECT_EQ(sends, 0u);
}

}  // namespace
}  // namespace kyt::brain
