/*
 * Covers how a suspend or wake finds the node to act on: first the choice among (node, status)
 * rows in memory, then the whole path, which asks the local lifecycle and may go on to registry
 * snapshots in a folder. The fixture writes those snapshots as JSON files in a temporary
 * directory, while a scripted lifecycle supplies the local answer, so a test sets the two inputs
 * separately. A test that wants the registry consulted has to leave the scripted answer at the
 * not-hosted text, because another failure ends the path before any row is read.
 */
#include "kyt-proto/lifecycle_edge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test-support/temp_dir.h"

namespace kyt::proto {
namespace {

// The failure type is a plain string, so this wording is what sets "not hosted here" apart from a
// real failure. It has to stay text that the code under test recognises, or the registry tests
// would see EdgeFailed.
const std::string kNotHosted = "this endpoint is not hosted on this node — `kyt endpoint list` shows where it lives";

class FakeLifecycle : public EndpointLifecycle {
 public:
  // Stays in force for every call until a test assigns another; the default sends the edge on to
  // the registry without further setup.
  std::expected<TransitionOutcome, std::string> result = std::unexpected(kNotHosted);
  std::vector<std::pair<std::string, RestEvent>> calls;
  std::expected<TransitionOutcome, std::string> transition(std::string_view id, const LifecycleEdge& edge) override {
    // The id is copied into a string, so the log stays readable after the viewed text is gone.
    calls.emplace_back(std::string(id), edge.event);
    return result;
  }
};

using Rows = std::vector<std::pair<std::string, InstanceStatus>>;
constexpr auto Active = InstanceStatus::Active;
constexpr auto Dormant = InstanceStatus::Dormant;
constexpr auto Suspended = InstanceStatus::Suspended;
constexpr auto Offline = InstanceStatus::Offline;

TEST(LocateForLifecycleEdge, Table) {
  struct Case {
    Rows rows;
    RestEvent event;
    EdgeLocation want;
  };
  // Offline rows never count. One Active row settles a wake, so Active plus Dormant is already
  // done, but a suspend is done only when all live rows are Suspended: Suspended plus Active
  // leaves B as the single target. When the live rows all name one node, that node is the target
  // even if its row already shows the wanted state.
  const Case cases[] = {
      {{}, RestEvent::Wake, NoLiveInstance{}},
      {{{"A", Offline}, {"B", Offline}}, RestEvent::Suspend, NoLiveInstance{}},
      {{{"A", Active}, {"B", Dormant}}, RestEvent::Wake, AlreadyInTarget{{"A"}}},
      {{{"A", Active}, {"B", Suspended}, {"C", Active}}, RestEvent::Wake, AlreadyInTarget{{"A", "C"}}},
      {{{"A", Dormant}, {"B", Offline}}, RestEvent::Wake, SingleTarget{"A"}},
      {{{"A", Dormant}, {"B", Suspended}}, RestEvent::Wake, SeveralTargets{{"A", "B"}}},
      {{{"A", Suspended}, {"B", Active}}, RestEvent::Suspend, SingleTarget{"B"}},
      {{{"A", Active}, {"B", Dormant}}, RestEvent::Suspend, SeveralTargets{{"A", "B"}}},
      {{{"A", Suspended}, {"B", Offline}, {"C", Suspended}}, RestEvent::Suspend, AlreadyInTarget{{"A", "C"}}},
      {{{"A", Active}, {"B", Suspended}}, RestEvent::Wake, AlreadyInTarget{{"A"}}},
      // One node's rows, whatever they said: that node decides.
      {{{"A", Active}}, RestEvent::Wake, SingleTarget{"A"}},
      {{{"A", Suspended}, {"B", Offline}}, RestEvent::Suspend, SingleTarget{"A"}},
      {{{"A", Active}, {"A", Dormant}}, RestEvent::Wake, SingleTarget{"A"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(locate_for_lifecycle_edge(cases[i].rows, cases[i].event), cases[i].want) << "case " << i;
}

class ApplyLifecycleEdge : public ::testing::Test {
 protected:
  // One snapshot file per subnet; each row "node:Status".
  void snapshot(const std::string& subnet, const std::string& id, const Rows& rows) {
    // Goes through the registry's own text form, so the reader parses a complete file. Tests write
    // the same subnet twice and count on the second file replacing the first.
    SubnetRegistry reg;
    for (const auto& [node, status] : rows) {
      Instance i;
      i.node = node;
      i.status = status;
      reg.by_id[id].push_back(i);
    }
    dir_.write(subnet + ".json", subnet_registry_text(reg));
  }
  EdgeOutcome apply(RestEvent event, bool allow_lookup = true) {
    // Names no own node, so no row is left out here; the tests about this node's row call the
    // function directly.
    return apply_lifecycle_edge_locally(lifecycle_, dir_.path(), "ep", LifecycleEdge{event, 0}, allow_lookup);
  }
  kyt::testing::TempDir dir_;
  // GoogleTest builds a new fixture for each test, so the call log starts empty and calls[0] is
  // that test's first call.
  FakeLifecycle lifecycle_;
};

TEST_F(ApplyLifecycleEdge, LocalOutcomeAndFailuresPassThrough) {
  lifecycle_.result = TransitionOutcome{true, "Active", "Suspended"};
  EXPECT_EQ(apply(RestEvent::Suspend), EdgeOutcome(EdgeApplied{{true, "Active", "Suspended"}}));
  ASSERT_EQ(lifecycle_.calls.size(), 1u);
  EXPECT_EQ(lifecycle_.calls[0], std::make_pair(std::string("ep"), RestEvent::Suspend));

  lifecycle_.result = std::unexpected("persist rest state: disk full");
  // With this live row a lookup would answer EdgeForward to B, so the EdgeFailed below shows that
  // a real failure stops before the registry.
  snapshot("home", "ep", {{"B", Active}});
  EXPECT_EQ(apply(RestEvent::Suspend), EdgeOutcome(EdgeFailed{"persist rest state: disk full"}));
  // Shutdown allows no lookup: the not-hosted failure stays a failure.
  lifecycle_.result = std::unexpected(kNotHosted);
  EXPECT_EQ(apply(RestEvent::Suspend, false), EdgeOutcome(EdgeFailed{kNotHosted}));
  // Only suspend and wake have a remote form.
  EXPECT_EQ(apply(RestEvent::IdleCheck), EdgeOutcome(EdgeNoRemoteArm{}));
  EXPECT_EQ(apply(RestEvent::Detach), EdgeOutcome(EdgeNoRemoteArm{}));
}

TEST_F(ApplyLifecycleEdge, RegistryLookup) {
  snapshot("home", "ep", {{"A", Active}, {"B", Dormant}});
  // Another endpoint in another subnet: if rows were not filtered by id, C would join the
  // candidates in the suspend result.
  snapshot("work", "other", {{"C", Active}});
  EXPECT_EQ(apply(RestEvent::Wake), EdgeOutcome(EdgeAlready{{"A"}}));
  EXPECT_EQ(apply(RestEvent::Suspend), EdgeOutcome(EdgeAmbiguous{{"A", "B"}}));
  // Suspend drops A, which is already there, and forwards to B. Wake finds no Active row, so both
  // nodes remain candidates.
  snapshot("home", "ep", {{"A", Suspended}, {"B", Dormant}});
  EXPECT_EQ(apply(RestEvent::Suspend), EdgeOutcome(EdgeForward{"B"}));
  EXPECT_EQ(apply(RestEvent::Wake), EdgeOutcome(EdgeAmbiguous{{"A", "B"}}));
  snapshot("home", "ep", {{"A", Offline}});
  EXPECT_EQ(apply(RestEvent::Wake), EdgeOutcome(EdgeNoEndpoint{}));
  EXPECT_EQ(apply(RestEvent::Suspend), EdgeOutcome(EdgeNoEndpoint{}));
}

// This node said it hosts the endpoint no more; the row it advertised
// before (not yet heard as let go) is not another node's state: the edge
// goes to the node that holds it, whatever that node's row last said.
TEST_F(ApplyLifecycleEdge, ThisNodesOwnRowIsLeftOut) {
  lifecycle_.result = std::unexpected(kNotHosted);
  // Were SELF's row counted, two nodes would be live and the wake would end as EdgeAlready with B.
  // Without it B is the only node, so even its Active row does not stop the forward.
  snapshot("home", "ep", {{"SELF", Suspended}, {"B", Active}});
  EXPECT_EQ(apply_lifecycle_edge_locally(lifecycle_, dir_.path(), "ep", {RestEvent::Wake, 0}, true, "SELF"),
            EdgeOutcome(EdgeForward{"B"}));
  EXPECT_EQ(apply_lifecycle_edge_locally(lifecycle_, dir_.path(), "ep", {RestEvent::Suspend, 0}, true, "SELF"),
            EdgeOutcome(EdgeForward{"B"}));
  // With the only row left out nothing remains, and the edge is not forwarded back to this node.
  snapshot("home", "ep", {{"SELF", Active}});
  EXPECT_EQ(apply_lifecycle_edge_locally(lifecycle_, dir_.path(), "ep", {RestEvent::Wake, 0}, true, "SELF"),
            EdgeOutcome(EdgeNoEndpoint{}));
}

TEST_F(ApplyLifecycleEdge, RowsOfEverySubnetInNameOrder) {
  // Written before a-subnet on purpose: the result below starts with a-subnet's B, so the order
  // comes from the names and not from the writing. A is Offline and drops out; B is listed once
  // per live row.
  snapshot("b-subnet", "ep", {{"B", Dormant}, {"C", Active}});
  snapshot("a-subnet", "ep", {{"B", Active}, {"A", Offline}});
  // A file that does not parse is passed over and does not spoil the rows of the other subnets.
  dir_.write("c-broken.json", "{not json");
  EXPECT_EQ(apply(RestEvent::Suspend), EdgeOutcome(EdgeAmbiguous{{"B", "B", "C"}}));
  // One node in two subnets is one owner.
  snapshot("b-subnet", "ep", {{"B", Dormant}});
  EXPECT_EQ(apply(RestEvent::Suspend), EdgeOutcome(EdgeForward{"B"}));
}

TEST_F(ApplyLifecycleEdge, AStoppedNodesEndpointIsForwardedThere) {
  SubnetRegistry reg;
  Instance row;
  row.node = "G";
  row.status = Offline;
  reg.by_id["ep"].push_back(row);
  // This entry is what changes the answer: an Offline row alone gives EdgeNoEndpoint, as
  // RegistryLookup shows. The snapshot helper does not fill stopped_nodes, so the registry is
  // built by hand.
  reg.stopped_nodes.insert("G");
  dir_.write("home.json", subnet_registry_text(reg));
  lifecycle_.result = std::unexpected(kNotHosted);
  EXPECT_EQ(apply(RestEvent::Wake), EdgeOutcome(EdgeForward{"G"}));
  EXPECT_EQ(apply(RestEvent::Suspend), EdgeOutcome(EdgeForward{"G"}));
}

// A folder that cannot be found counts as one without rows, not as a failure.
TEST(ApplyLifecycleEdgeNoFolder, MissingRegistryFolderGivesNoEndpoint) {
  FakeLifecycle lifecycle;
  EXPECT_EQ(apply_lifecycle_edge_locally(lifecycle, "/nonexistent/kyt/registry", "ep", {RestEvent::Wake, 0}, true),
            EdgeOutcome(EdgeNoEndpoint{}));
}

}  // namespace
}  // namespace kyt::proto
