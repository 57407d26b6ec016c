// Notifications and context between machines paired with commands: a
// notification raised on A surfaces on the endpoint that lives on C and its
// dismissal there reaches every node; an endpoint's role changed on one end
// reaches the other whole, change after change (also when the other end's
// disk fills during a pull), a role changed on both ends while they were
// apart leaves both ends with the same text and the other text beside it as
// the one conflict copy, and a file removed on one end stays removed; after a
// large role has arrived, later pulls bring only what the puller lacks.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "e2e/context_nodes_test_support.h"
#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-codec/base64.h"
#include "kyt-ipc/brain_ready.h"
#include "kyt-proto/sha256.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::PairedHomes;
using namespace std::chrono_literals;
using testing::context_nodes::ContextAcrossNodes;
using testing::context_nodes::ContextPulledWhenNudged;
using testing::context_nodes::occurrences;
using testing::context_nodes::snapshot_lists;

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
  // A has no live endpoint of its own; carol, listed on C though never
  // active yet, is where it goes.
  const std::string routed = "NOTIF_ROUTED:";
  ASSERT_TRUE(raised.out.starts_with(routed + a_id + ":")) << raised.out;
  const std::string id = raised.out.substr(routed.size(), raised.out.find(' ') - routed.size());
  EXPECT_EQ(raised.out, routed + id + " -> carol@" + c.id() + " (surfaces there via replication)\n");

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

TEST_F(ContextAcrossNodes, OneSidedRoleChangesArriveWholeAndATwoSidedOneLeavesOneCopy) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  for (const std::string text : {"Keeps the release notes.", "Keeps the release notes and the FAQ.", "Keeps the FAQ."})
    ASSERT_NO_FATAL_FAILURE(change_on_a_reaches_b(text));
  EXPECT_EQ(occurrences(a.log() + b.log(), "SYNC_CONFLICT:"), 0U) << nodes.logs();

  // Apart: B's daemon is down while both ends change the role.
  auto stopped = b.run({"daemon", "stop"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  ASSERT_NO_FATAL_FAILURE(set_role(b, "Reviews the changelog."));
  ASSERT_NO_FATAL_FAILURE(set_role(a, "Writes the changelog."));
  ASSERT_NO_FATAL_FAILURE(b.start(nodes.netns(1)));

  // Neither version dominates: both ends settle on one text, the same
  // commit, and the other text as the one conflict copy.
  std::string roles;
  EXPECT_TRUE(eventually(
      [&] {
        roles = role_of(a) + " | " + role_of(b);
        return scribe_tip(a) == scribe_tip(b) && conflict_copies(a).size() == 1 && conflict_copies(b).size() == 1;
      },
      60s))
      << roles << histories() << nodes.logs();
  ASSERT_EQ(conflict_copies(a).size(), 1U);
  const std::string kept = role_of(a);
  EXPECT_EQ(role_of(b), kept);
  const std::set<std::string> both{kept, conflict_copies(a).at(0)};
  EXPECT_EQ(both, (std::set<std::string>{"Reviews the changelog.", "Writes the changelog."}));
  EXPECT_EQ(conflict_copies(b), conflict_copies(a));
  const std::size_t reported = occurrences(a.log() + b.log(), "SYNC_CONFLICT:");
  EXPECT_TRUE(reported == 1 || reported == 2) << nodes.logs();
  EXPECT_TRUE(a.log().find("SYNC_CONFLICT:" + b.id() + ":a-scribe:live-role.md\n") != std::string::npos ||
              b.log().find("SYNC_CONFLICT:" + a.id() + ":a-scribe:live-role.md\n") != std::string::npos)
      << nodes.logs();

  // After the conflict, changes on one end flow again.
  ASSERT_NO_FATAL_FAILURE(change_on_a_reaches_b("Writes the changelog and the notes."));
  ASSERT_NO_FATAL_FAILURE(change_on_a_reaches_b("Writes the notes."));
  EXPECT_EQ(conflict_copies(a).size(), 1U);
  EXPECT_EQ(occurrences(a.log() + b.log(), "SYNC_CONFLICT:"), reported) << nodes.logs();
  EXPECT_EQ(worktree_status(b), "");
}

// B removes a file while A adds one, and both change live-context.md under
// the same route header; B merges first (the end that removed), then A
// takes B's merge. The removal arrives as itself, A's new file stays, and
// the two texts of live-context.md end as one kept plus one conflict copy
// holding the other's bytes, the same on both ends.
TEST_F(ContextPulledWhenNudged, ARemovalArrivesAsItselfAndAConflictUnderOneHeaderLeavesOneCopyOnBothEnds) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const std::string header =
      "<!-- kyt:source=llm kyt:routed_at_ms=1700000000000 kyt:node=n1 kyt:vector=n1:5 -->\n";
  const std::string role = "Keeps the notes.";
  // The first role made the work tree; the next set commits what else is in it.
  ASSERT_NO_FATAL_FAILURE(set_role(a, role));
  std::ofstream(tree(a) / "extra1.md") << "only for a while\n";
  std::ofstream(tree(a) / "live-context.md") << header << "first\n";
  ASSERT_NO_FATAL_FAILURE(set_role(a, role));
  const std::string base = scribe_tip(a);
  ASSERT_TRUE(pull_until(b, [&] { return scribe_tip(b) == base && fs::exists(tree(b) / "extra1.md"); }))
      << histories() << nodes.logs();

  // Apart: B's daemon is down while each end commits its changes.
  auto stopped = b.run({"daemon", "stop"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  const std::string on_a = header + "edited on A\n";
  const std::string on_b = header + "edited on B\n";
  std::ofstream(tree(a) / "notes.md") << "added on A\n";
  std::ofstream(tree(a) / "live-context.md") << on_a;
  ASSERT_NO_FATAL_FAILURE(set_role(a, role));
  ASSERT_TRUE(fs::remove(tree(b) / "extra1.md"));
  std::ofstream(tree(b) / "live-context.md") << on_b;
  ASSERT_NO_FATAL_FAILURE(set_role(b, role));
  const std::string a_tip = scribe_tip(a);

  // B pulls as it starts, and merges; then A takes B's merge.
  ASSERT_NO_FATAL_FAILURE(b.start(nodes.netns(1)));
  ASSERT_TRUE(pull_until(b, [&] { return descends_from(b, a_tip) && fs::exists(tree(b) / "notes.md"); }))
      << histories() << nodes.logs();
  const std::string merged = scribe_tip(b);
  ASSERT_TRUE(pull_until(a, [&] { return scribe_tip(a) == merged && copies(a).size() == copies(b).size(); }))
      << histories() << nodes.logs();

  for (testing::DaemonHome* home : {&a, &b}) {
    SCOPED_TRACE(home->computer);
    EXPECT_FALSE(fs::exists(tree(*home) / "extra1.md"));
    EXPECT_EQ(testing::read_file(tree(*home) / "notes.md"), "added on A\n");
    EXPECT_EQ(testing::read_file(role_file(*home)), role);
    const std::map<std::string, std::string> kept = copies(*home);
    ASSERT_EQ(kept.size(), 1U) << histories();
    EXPECT_TRUE(kept.begin()->first.starts_with("live-context.md.")) << kept.begin()->first;
    const std::set<std::string> texts{testing::read_file(tree(*home) / "live-context.md"), kept.begin()->second};
    EXPECT_EQ(texts, (std::set<std::string>{on_a, on_b}));
    EXPECT_EQ(worktree_status(*home), "");
  }
  EXPECT_EQ(testing::read_file(tree(a) / "live-context.md"), testing::read_file(tree(b) / "live-context.md"));
  EXPECT_EQ(copies(a), copies(b));
  EXPECT_EQ(occurrences(a.log() + b.log(), "SYNC_CONFLICT:"), 1U) << nodes.logs();
  EXPECT_NE(b.log().find("SYNC_CONFLICT:" + a.id() + ":a-scribe:live-context.md\n"), std::string::npos)
      << nodes.logs();
}

// The bytes in `home`'s git object store: a fetched bundle is kept there as
// the pack it carries, so what a pull adds is about what it was sent.
std::uintmax_t object_store_bytes(testing::DaemonHome& home) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home.env.kyt_home() / "tracked" / ".seed.git" / "objects", ec), end;
       !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

// `n` bytes (a multiple of 4) of base64 text of random bytes, one line: git
// cannot pack it much.
std::string incompressible(std::size_t n) {
  std::mt19937_64 gen(n);
  std::string raw(n / 4 * 3, '\0');
  for (std::size_t i = 0; i < raw.size(); i += 8) {
    const std::uint64_t word = gen();
    std::memcpy(raw.data() + i, &word, std::min<std::size_t>(8, raw.size() - i));
  }
  return proto::base64_encode(raw);
}

// A 50 MB role set on A reaches B whole. Then, three times, each end
// commits a small change of its own (B's tip is one A has never seen) and
// B pulls: A's change arrives, and what B is sent stays small because B
// names the commits both already hold, rather than the role's whole
// history coming again. No bundle fails or times out on the way.
TEST_F(ContextPulledWhenNudged, ALargeRoleArrivesWholeAndLaterChangesBringOnlyWhatThePullerLacks) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  const std::string big = incompressible(50 << 20);
  const std::string big_sha = proto::sha256_hex(big);
  ASSERT_NO_FATAL_FAILURE(set_role(a, big));
  const std::string a_big = scribe_tip(a);
  const auto b_holds_big = [&] { return scribe_tip(b) == a_big && proto::file_sha256_hex(role_file(b)) == big_sha; };
  ASSERT_TRUE(pull_until(b, b_holds_big, 120s)) << histories() << nodes.logs();

  // Every commit keeps the role as it is. A pull that brought the role's
  // history again would add tens of megabytes to B's store; a round may add
  // a fiftieth of the role at most.
  const std::uintmax_t small = big.size() / 50;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string on_a = "round " + std::to_string(round) + " on A\n";
    std::ofstream(tree(a) / "notes.md") << on_a;
    ASSERT_NO_FATAL_FAILURE(set_role(a, big));
    const std::string a_tip = scribe_tip(a);
    std::ofstream(tree(b) / "seen-on-b.md") << "round " << round << " on B\n";
    ASSERT_NO_FATAL_FAILURE(set_role(b, big));
    ASSERT_FALSE(descends_from(a, scribe_tip(b))) << histories();

    const std::uintmax_t before = object_store_bytes(b);
    ASSERT_TRUE(pull_until(b, [&] {
      return descends_from(b, a_tip) && testing::read_file(tree(b) / "notes.md") == on_a;
    })) << histories() << nodes.logs();
    const std::uintmax_t added = object_store_bytes(b) - before;
    EXPECT_LT(added, small) << "B took " << added << " bytes for a change of a few";
    EXPECT_EQ(proto::file_sha256_hex(role_file(b)), big_sha) << "B's role is not A's";
    EXPECT_EQ(worktree_status(b), "");
  }

  // A takes B's merges: both ends end at one commit, A gaining little.
  const std::uintmax_t before = object_store_bytes(a);
  const std::string merged = scribe_tip(b);
  ASSERT_TRUE(pull_until(a, [&] { return scribe_tip(a) == merged; })) << histories() << nodes.logs();
  EXPECT_LT(object_store_bytes(a) - before, small);
  EXPECT_EQ(testing::read_file(tree(a) / "seen-on-b.md"), "round 3 on B\n");
  EXPECT_EQ(worktree_status(a), "");
  EXPECT_TRUE(copies(a).empty() && copies(b).empty()) << histories();
  const std::string logs = a.log() + b.log();
  for (const char* fault : {"sync refused", "bundle failed", "timed out after", "SYNC_CONFLICT:"})
    EXPECT_EQ(logs.find(fault), std::string::npos) << fault << "\n" << nodes.logs();
}

// B's data home is a small file system of its own that a large role on A
// fills during a pull: the pull fails, B's copy stays as it was with nothing
// half taken in, and once there is room the role arrives whole, followed by
// later changes, with no conflict.
class ContextOnAFullDisk : public ContextAcrossNodes {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    home_ = nodes[1].env.kyt_home();
    const std::string settings = testing::read_file(home_ / "daemon.json");
    if (::mount("tmpfs", home_.c_str(), "tmpfs", 0, "size=40m,mode=0700") != 0)
      GTEST_SKIP() << "no tmpfs could be mounted here";
    mounted_ = true;
    nodes[1].configure(settings);
  }
  void TearDown() override {
    if (!mounted_) return;
    // The daemon goes before its home does.
    testing::DaemonHome& b = nodes[1];
    if (b.started) {
      (void)b.run({"daemon", "stop", "--force"});
      const std::string pid = testing::read_file(home_ / "daemon.pid");
      if (!pid.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid)));
      b.started = false;
    }
    ::umount2(home_.c_str(), MNT_DETACH);
  }
  // Leaves `free_bytes` free on B's file system.
  void fill_leaving(std::uint64_t free_bytes) {
    const auto space = fs::space(home_);
    ASSERT_GT(space.available, free_bytes);
    std::ofstream(filler()) << std::string(space.available - free_bytes, 'f');
  }
  fs::path filler() const { return home_ / "filler"; }

  fs::path home_;
  bool mounted_ = false;
};

// `n` bytes of lower-case letters in lines: text that packs to about 60%.
std::string letters(std::size_t n) {
  std::mt19937_64 gen(n);
  std::string out(n, '\n');
  for (std::size_t i = 0; i < n; ++i)
    if (i % 100 != 99) out[i] = static_cast<char>('a' + gen() % 26);
  return out;
}

TEST_F(ContextOnAFullDisk, ARoleThatFillsTheDiskArrivesWholeOnceThereIsRoomAndChangesFlowAfter) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(change_on_a_reaches_b("Keeps the release notes."));
  const std::string before = scribe_tip(b);

  ASSERT_NO_FATAL_FAILURE(fill_leaving(9 << 20));
  const std::string big = letters(8 << 20);
  ASSERT_NO_FATAL_FAILURE(set_role(a, big));
  ASSERT_TRUE(eventually([&] { return b.log().find("No space left on device") != std::string::npos; }, 60s))
      << nodes.logs();
  EXPECT_EQ(scribe_tip(b), before);
  EXPECT_EQ(testing::read_file(role_file(b)), "Keeps the release notes.");
  EXPECT_EQ(worktree_status(b), "");

  fs::remove(filler());
  const std::string a_tip = scribe_tip(a);
  ASSERT_TRUE(eventually([&] { return scribe_tip(b) == a_tip; }, 90s)) << nodes.logs();
  EXPECT_TRUE(testing::read_file(role_file(b)) == big) << "B's role is not A's";
  EXPECT_EQ(worktree_status(b), "");

  ASSERT_NO_FATAL_FAILURE(change_on_a_reaches_b("Keeps the release notes again."));
  ASSERT_NO_FATAL_FAILURE(change_on_a_reaches_b("Keeps the FAQ."));
  EXPECT_TRUE(conflict_copies(b).empty());
  EXPECT_EQ(occurrences(b.log(), "SYNC_CONFLICT:"), 0U) << b.log();
}

}  // namespace
}  // namespace kyt
