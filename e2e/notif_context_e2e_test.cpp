// Notifications and context between machines paired with commands: a
// notification raised on A surfaces on the endpoint that lives on C and its
// dismissal there reaches every node; an endpoint's role set on A reaches B,
// and a role changed on both ends while they were apart keeps each end's own
// text with the other's beside it as a conflict copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "e2e/paired_homes_test_support.h"
#include "kyt-blackbox/background_kyt_test_support.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::PairedHomes;
using namespace std::chrono_literals;

bool snapshot_lists(testing::DaemonHome& home, const std::string& subnet, const std::string& endpoint) {
  return testing::read_file(home.registry_dir() / (subnet + ".json")).find("\"" + endpoint + "\"") !=
         std::string::npos;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(NotifAcrossNodes, RaisedOnASurfacesOnCAndItsDismissalReachesEveryNode) {
  PairedHomes nodes({"alpha", "beta", "gamma"}, testing::kQuickPumps, "n");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1], &c = nodes[2];
  const std::string a_id = a.id();

  // The subnet's one live endpoint is carol, on C.
  cli::test::BackgroundKyt carol(c.env, {"ready", "carol"}, c.env.root() / "carol");
  ASSERT_TRUE(carol.wait_err("READY:carol\n")) << carol.err();
  ASSERT_TRUE(eventually([&] { return snapshot_lists(a, "lab", "carol"); })) << nodes.logs();

  auto raised = a.run({"subnet", "notify", "--from", "alice", "--target", "lab", "deploy finished"});
  ASSERT_TRUE(raised.exited_with(0)) << raised.describe();
  // A has no live endpoint of its own and knows of no remote activity time:
  // the row waits for replication.
  ASSERT_TRUE(raised.out.starts_with("NOTIF_PENDING:" + a_id + ":")) << raised.out;
  const std::string id = raised.out.substr(14, raised.out.find(' ') - 14);
  EXPECT_EQ(raised.out, "NOTIF_PENDING:" + id + " (no live endpoint in lab; surfaces at the next boundary)\n");

  const std::string event = "<EVENT type=\"notify\" from=\"alice@" + a_id + "\" notif_id=\"" + id +
                            "\" subnet=\"lab\">deploy finished</EVENT>\n";
  ASSERT_TRUE(eventually([&] { return carol.out().find(event) != std::string::npos; }, 60s))
      << carol.out() << nodes.logs();

  auto dismissed = c.run({"notif", "dismiss", id});
  ASSERT_TRUE(dismissed.exited_with(0)) << dismissed.describe();
  EXPECT_EQ(dismissed.out, "DISMISSED:" + id + "\n");
  const std::string row = id + "\tlab\tdismissed\talice@" + a_id + "\tdeploy finished\n";
  for (testing::DaemonHome* home : {&a, &b, &c}) {
    testing::ProcessResult listed;
    EXPECT_TRUE(eventually(
        [&] {
          listed = home->run({"notif", "list"});
          return listed.out == row;
        },
        60s))
        << home->computer << ": " << listed.describe() << nodes.logs();
    EXPECT_EQ(listed.err, "NOTIFS:1\n") << home->computer;
  }
  // A dismissal is an acknowledgement: nothing surfaces a second time.
  auto again = c.run({"notif", "dismiss", id});
  EXPECT_EQ(again.err, "UNKNOWN_OR_DISMISSED:" + id + "\n");
  EXPECT_EQ(occurrences(carol.out(), "type=\"notify\""), 1U) << carol.out();
}

class ContextAcrossNodes : public ::testing::Test {
 protected:
  PairedHomes nodes{{"alpha", "beta"}, testing::kQuickPumps, "c"};

  fs::path role_file(testing::DaemonHome& home) const {
    return home.env.kyt_home() / "tracked" / "agents" / "scribe" / "live-role.md";
  }
  // Sets scribe's role on `home` with the command a person uses.
  void set_role(testing::DaemonHome& home, const std::string& text) {
    const fs::path file = home.env.root() / "role.txt";
    std::ofstream(file) << text;
    auto r = home.run({"endpoint", "role", "--id", "scribe", "--overwrite", file.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "ROLE_SET:scribe (" + std::to_string(text.size()) + " bytes)\n");
  }
  std::string role_of(testing::DaemonHome& home) { return home.run({"endpoint", "role", "--id", "scribe"}).out; }
  // The conflict copies of scribe's role on `home`, by content.
  std::vector<std::string> conflict_copies(testing::DaemonHome& home) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(role_file(home).parent_path() / ".conflicts", ec))
      if (e.path().filename().string().starts_with("live-role.md.")) out.push_back(testing::read_file(e.path()));
    return out;
  }
};

TEST_F(ContextAcrossNodes, AChangeOnAReachesBAndChangesOnBothEndsKeepEachSideWithACopy) {
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const std::string a_id = a.id(), b_id = b.id();
  // scribe is an agent of both machines: each has registered it once.
  for (testing::DaemonHome* home : {&a, &b}) {
    auto r = home->run({"ready", "scribe", "--once"});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  ASSERT_TRUE(eventually([&] { return snapshot_lists(b, "lab", "scribe"); })) << nodes.logs();

  ASSERT_NO_FATAL_FAILURE(set_role(a, "Keeps the release notes."));
  std::string seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = role_of(b);
        return seen == "Keeps the release notes.";
      },
      60s))
      << seen << nodes.logs();

  // Apart: B's daemon is down while both ends change the role.
  auto stopped = b.run({"daemon", "stop"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  ASSERT_NO_FATAL_FAILURE(set_role(a, "Writes the changelog."));
  ASSERT_NO_FATAL_FAILURE(set_role(b, "Reviews the changelog."));
  ASSERT_NO_FATAL_FAILURE(b.start(nodes.netns(1)));

  // Neither version dominates: each end keeps its own text and holds the
  // other's as a conflict copy, and says so once.
  EXPECT_TRUE(eventually([&] { return conflict_copies(a) == std::vector<std::string>{"Reviews the changelog."}; }, 60s))
      << nodes.logs();
  EXPECT_TRUE(eventually([&] { return conflict_copies(b) == std::vector<std::string>{"Writes the changelog."}; }, 60s))
      << nodes.logs();
  EXPECT_EQ(role_of(a), "Writes the changelog.");
  EXPECT_EQ(role_of(b), "Reviews the changelog.");
  EXPECT_TRUE(eventually([&] {
    return a.log().find("SYNC_CONFLICT:" + b_id + ":a-scribe:live-role.md\n") != std::string::npos &&
           b.log().find("SYNC_CONFLICT:" + a_id + ":a-scribe:live-role.md\n") != std::string::npos;
  })) << nodes.logs();

  // Later pulls of the same versions record nothing more: let A's pump take
  // a few more operation ids (each pull takes one) and look again.
  const fs::path ops = a.identity() / "pump-ops.json";
  std::set<std::string> seen_ops{testing::read_file(ops)};
  EXPECT_TRUE(eventually(
      [&] {
        seen_ops.insert(testing::read_file(ops));
        return seen_ops.size() >= 5;
      },
      60s))
      << testing::read_file(ops);
  EXPECT_EQ(conflict_copies(a).size(), 1U);
  EXPECT_EQ(conflict_copies(b).size(), 1U);
  EXPECT_EQ(occurrences(a.log(), "SYNC_CONFLICT:"), 1U) << a.log();
}

}  // namespace
}  // namespace kyt
