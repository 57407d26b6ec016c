// `kyt endpoint purge` and `kyt endpoint fork` on the real binary: the
// refusals in their order, the confirmation, the records a purge removes,
// the forced purge's stop window, and what a fork writes and leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-context/context_store.h"
#include "kyt-identity/access_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-identity/visibility_store.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// One node id is used twice: as the node that endpoints grant access to, and as the node that
// holds `held` in a snapshot, so the expected COLLISION text can be built from it.
const std::string kForkNode(64, 'a');

// Tests plant records straight into the kyt home through the store libraries or plain files, run
// the kyt binary over them, then read the same files back. Store calls that are given no home path
// are made while a `kyt.enter()` scope is held.
class EndpointPurgeFork : public testing::KytTest {
 protected:
  fs::path perch(const std::string& id) const { return kyt.kyt_home() / "ulkery" / id; }
  fs::path tracked() const { return kyt.kyt_home() / "tracked"; }
  // The context branches of the store, one per line.
  std::string branches() const {
    // Asks git itself, so the answer does not rest on kyt's own view of its store. The exit code
    // is not looked at, so finding no branch means something only next to a check that the listing
    // does name one.
    auto r = testing::run_process({"/usr/bin/git", "-C", (tracked() / ".seed.git").string(), "branch", "--list"},
                                  testing::ProcessOptions{testing::clean_env(), std::nullopt, std::chrono::seconds(30), {}});
    return r.out;
  }
  // alpha as a full endpoint: perch, psyche companion, listener row, spool,
  // role, live context, access and visibility entries.
  void full_endpoint(const std::string& id) {
    // The fork test expects these two values in the new perch, so a change here must be made there
    // too.
    testing::write_perch(kyt, id, [](store::InfoJson& i) {
      i.adapter = "tool:fast";
      i.resources = "keeps the books";
    });
    // The last argument puts the companion below its owner, at `<id>/nested/<id>-psyche`, so it is
    // part of the owner's perch tree.
    testing::write_perch(kyt, id + "-psyche", {}, id);
    testing::mark_listening(kyt, id);
    std::ofstream(perch(id) / "spool.db") << "rows";
    auto scope = kyt.enter();
    auto ctx = context::context_store_root();
    // A failed ASSERT in a helper returns from the helper only, and the calling test runs on with
    // a half-made endpoint. Look at the first failure reported, not the later ones.
    ASSERT_TRUE(ctx);
    auto live = context::ensure_live_context(*ctx, id);
    ASSERT_TRUE(live);
    // The order matters: the live file's place is made first, then written, then committed to the
    // branch `a-<id>`. The unnamed stream closes at the end of this statement, so the text is on
    // disk before the commit reads it.
    std::ofstream(*live) << "was reading the ledger\n";
    ASSERT_TRUE(context::commit_agent_context(*ctx, id, "ctx"));
    ASSERT_TRUE(store::AccessStore::update([&](store::AccessStore& s) {
      s.grant_node(id, kForkNode);
      return true;
    }));
    ASSERT_TRUE(store::VisibilityStore::update([&](store::VisibilityStore& s) {
      s.set_sync_subnets(id, {"home"});
      return true;
    }));
  }
  void hold_subnets(const std::vector<std::string>& names) {
    auto scope = kyt.enter();
    // Starts from a fresh store and loads nothing from disk, so a test should name all the subnets
    // it needs in one call.
    store::SubnetStore subnets;
    for (const auto& n : names) ASSERT_TRUE(subnets.create(n));
    ASSERT_TRUE(subnets.save_to(kyt.kyt_home() / "identity" / "subnet.json"));
  }
  // The tests search the raw text, which finds an id left under any key. For that to work, no
  // other id in a test may contain the one searched for.
  std::string access_text() const { return read_file(kyt.kyt_home() / "identity" / "trust" / "access.json"); }
  std::string visibility_text() const { return read_file(kyt.kyt_home() / "identity" / "visibility.json"); }
};

// The prompt ends without a newline, so whatever is printed next follows on the same line, and
// tests join their expected text directly to it. The id is fixed, so it fits a purge of alpha
// only.
const std::string kPrompt =
    "PURGE 'alpha' and ALL its records (perch tree, context branches, registry + trust rows)? This CANNOT be "
    "undone. [y/N]: ";

TEST_F(EndpointPurgeFork, PurgeRefusesOwnAndOnlineEndpoints) {
  testing::write_perch(kyt, "alpha", [](store::InfoJson& i) { i.status = "online"; });
  // Here alpha is both online and the caller's own endpoint. Exit 2 with the own-session text
  // shows that this check comes before the online one and that `--force` does not lift it.
  auto own = kyt.run({"endpoint", "purge", "alpha", "--yes", "--force"}, {{"KYT_ENDPOINT_ID", "alpha"}});
  EXPECT_TRUE(own.exited_with(2)) << own.describe();
  EXPECT_EQ(own.err, "ERROR: refusing to purge 'alpha' \u2014 it is THIS session's own running endpoint\n");
  // Without the environment variable the caller is no longer alpha, so the online check is
  // reached, and it refuses with exit 1. `--yes` answers the question but does not replace
  // `--force`.
  auto online = kyt.run({"endpoint", "purge", "alpha", "--yes"});
  EXPECT_TRUE(online.exited_with(1));
  EXPECT_EQ(online.err,
            "ERROR: 'alpha' is online \u2014 purge is offline-only. Stop it first (`kyt endpoint stop alpha`) or pass "
            "--force to stop-then-purge.\n");
  EXPECT_TRUE(fs::exists(perch("alpha") / "info.json"));
}

TEST_F(EndpointPurgeFork, PurgeAsksAndTakesOnlyAYes) {
  testing::write_perch(kyt, "alpha");
  // All rounds share one perch, so each refusal must leave the record in place for the next. A
  // capitalised `Yes` is refused as well.
  for (const std::string answer : {"Yes\n", "no\n", "\n", ""}) {
    auto r = kyt.run({"endpoint", "purge", "alpha"}, {}, answer);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, kPrompt + "aborted \u2014 nothing purged (standard input is not a terminal: to purge without "
                               "the question, run `kyt endpoint purge alpha --yes`)\n");
    EXPECT_TRUE(fs::exists(perch("alpha") / "info.json"));
  }
  // Blanks around the letter do not matter: ` y ` counts as `y`.
  auto yes = kyt.run({"endpoint", "purge", "alpha"}, {}, " y \n");
  EXPECT_TRUE(yes.exited_with(0)) << yes.describe();
  EXPECT_EQ(yes.err, kPrompt + "PURGED:alpha\n");
  EXPECT_FALSE(fs::exists(perch("alpha")));

  // --yes asks nothing and reads nothing (this answer would refuse).
  testing::write_perch(kyt, "alpha");
  auto scripted = kyt.run({"endpoint", "purge", "alpha", "--yes"}, {}, "n\n");
  EXPECT_TRUE(scripted.exited_with(0)) << scripted.describe();
  // The whole of stderr is compared, so a printed prompt would fail here.
  EXPECT_EQ(scripted.err, "PURGED:alpha\n");
}

TEST_F(EndpointPurgeFork, PurgeRemovesEveryRecord) {
  full_endpoint("alpha");
  // beta gets the same kinds of records in the same shared files, so a purge that dropped a whole
  // file instead of alpha's entries would show.
  full_endpoint("beta");
  // Proves that the listing works and names alpha's branch, so its absence after the purge is the
  // purge's doing.
  ASSERT_NE(branches().find("a-alpha"), std::string::npos);
  // A link in the perch tree goes; what it points at stays.
  fs::create_directories(kyt.root() / "outside");
  std::ofstream(kyt.root() / "outside" / "keep") << "mine";
  fs::create_directory_symlink(kyt.root() / "outside", perch("alpha") / "link");
  // No `--force` is needed although alpha has a listener row: full_endpoint never sets the
  // record's status to online.
  auto r = kyt.run({"endpoint", "purge", "alpha", "--yes"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "PURGED:alpha\n");
  EXPECT_FALSE(fs::exists(perch("alpha")));
  EXPECT_FALSE(testing::has_listener_row(kyt, "alpha"));
  EXPECT_EQ(branches().find("a-alpha"), std::string::npos) << branches();
  EXPECT_FALSE(fs::exists(tracked() / "agents" / "alpha"));
  EXPECT_EQ(read_file(kyt.root() / "outside" / "keep"), "mine");
  EXPECT_EQ(access_text().find("alpha"), std::string::npos) << access_text();
  EXPECT_EQ(visibility_text().find("alpha"), std::string::npos) << visibility_text();
  // The other endpoint keeps everything.
  EXPECT_TRUE(fs::exists(perch("beta") / "nested" / "beta-psyche" / "info.json"));
  EXPECT_TRUE(testing::has_listener_row(kyt, "beta"));
  EXPECT_NE(branches().find("a-beta"), std::string::npos);
  EXPECT_NE(access_text().find("beta"), std::string::npos);
  EXPECT_NE(visibility_text().find("beta"), std::string::npos);
}

// Waits out the whole stop window (15 s): the companion never goes away.
TEST_F(EndpointPurgeFork, ForcedPurgeStopsWaitsAndWarns) {
  testing::write_perch(kyt, "alpha", [](store::InfoJson& i) { i.status = "online"; });
  testing::mark_listening(kyt, "alpha");
  // The companion's pid is that of the test process, which lives through the whole run, so the
  // purge cannot see it end and must use up its stop window.
  testing::write_perch(kyt, "alpha-psyche",
                       [](store::InfoJson& i) { i.pid = store::PidValue{static_cast<std::uint32_t>(::getpid())}; },
                       "alpha");
  auto r = kyt.run({"endpoint", "purge", "alpha", "--force", "--yes"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // The exact text fixes the order: announce, stop, warn, purge. Running out of time is only a
  // warning, and the command still exits 0.
  EXPECT_EQ(r.err,
            "--force: stopping 'alpha' before purge ...\nSTOPPED:alpha\nWARN: 'alpha' did not fully quiesce within "
            "the stop window \u2014 purging anyway\nPURGED:alpha\n");
  EXPECT_FALSE(fs::exists(perch("alpha")));
}

TEST_F(EndpointPurgeFork, ForkRefusalsInOrder) {
  // Two subnets are held so that `held` can be taken in home and still be free in lab.
  hold_subnets({"home", "lab"});
  testing::write_perch(kyt, "alpha");
  testing::write_perch(kyt, "taken");
  proto::SubnetRegistry home;
  // The holder is offline and its name still counts as taken, so a collision does not depend on
  // the other node's endpoint running.
  home.by_id["held"] = {testing::instance_on(kForkNode, proto::InstanceStatus::Offline)};
  testing::write_snapshot(kyt, "home", home);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // The first two cases also name a subnet that is not held, so their results show that the id
  // checks come before the subnet check. From the fourth case on the subnet is held, and the
  // refusal comes from the source or the new id.
  const std::vector<Case> cases = {
      {{"alpha", "a@b", "--subnet", "nowhere"}, 2, ""},
      {{"alpha", "alpha", "--subnet", "nowhere"},
       1,
       "SAME_ID:alpha \u2014 a fork needs a new id (one perch per name per node)\n"},
      {{"alpha", "beta", "--subnet", "nowhere"},
       1,
       "NO_SUBNET:nowhere \u2014 this node is not a member; the fork's home must be held\n"},
      {{"ghost", "beta", "--subnet", "home"},
       1,
       "NO_SOURCE:ghost \u2014 not on this node: a fork copies an endpoint of this machine; `kyt endpoint list` shows "
       "where it lives\n"},
      {{"alpha", "taken", "--subnet", "home"}, 1, "TAKEN:taken \u2014 a perch already holds this id on this node\n"},
      {{"alpha", "held", "--subnet", "home"},
       1,
       "COLLISION:held already exists in subnet 'home' on node(s): " + kForkNode +
           " \u2014 pick another id (or rename the holder first)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"endpoint", "fork"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = kyt.run(argv);
    EXPECT_TRUE(r.exited_with(c.exit_code)) << r.describe();
    if (c.exit_code == 2) {
      // Only the start of this message is compared, because `rfind(text, 0)` matches at offset 0
      // or not at all. Positions count from zero: in `a@b` the `@` is at position 1.
      EXPECT_EQ(r.err.rfind("ERROR: invalid new id: endpoint id has a disallowed character '@' at position 1", 0), 0u)
          << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // Refused forks must leave no folder behind. `held` was the target of the last case, `beta` of
  // the third and fourth.
  EXPECT_FALSE(fs::exists(perch("held")));
  EXPECT_FALSE(fs::exists(perch("beta")));
  // Held in another subnet only: no collision.
  auto other = kyt.run({"endpoint", "fork", "alpha", "held", "--subnet", "lab"});
  EXPECT_TRUE(other.exited_with(0)) << other.describe();
}

TEST_F(EndpointPurgeFork, ForkWritesAFreshPerchAndCopiesTheContext) {
  hold_subnets({"home", "lab"});
  full_endpoint("alpha");
  auto r = kyt.run({"endpoint", "fork", "alpha", "beta", "--subnet", "lab"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "FORKED:alpha -> beta (home=lab, copied-then-independent)\n");
  auto info = testing::read_perch(kyt, "beta");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "beta");
  EXPECT_EQ(info->state, "ready_agent");
  // The fork starts with no session and no status of its own, while adapter and resources come
  // from the source.
  EXPECT_EQ(info->session_id, "");
  EXPECT_EQ(info->home_subnet, "lab");
  EXPECT_EQ(info->adapter, "tool:fast");
  EXPECT_EQ(info->resources, "keeps the books");
  EXPECT_EQ(info->status, std::nullopt);
  EXPECT_FALSE(info->started.empty());
  EXPECT_EQ(read_file(tracked() / "agents" / "beta" / "live-context.md"), "was reading the ledger\n");
  // alpha syncs to home, but the fork's list holds lab alone, so visibility is set from `--subnet`
  // and not copied. The match includes line breaks and indentation, so a change in how the JSON is
  // written breaks it.
  EXPECT_NE(visibility_text().find("\"beta\": [\n      \"lab\"\n    ]"), std::string::npos) << visibility_text();
  EXPECT_TRUE(fs::exists(perch("alpha") / "info.json"));
  EXPECT_TRUE(testing::has_listener_row(kyt, "alpha"));

  // The first fork left alpha whole, so it can serve as the source again.
  auto moved = kyt.run({"endpoint", "fork", "alpha", "gamma", "--subnet", "home", "--delete-source"});
  EXPECT_TRUE(moved.exited_with(0)) << moved.describe();
  // The deletion is reported before the fork line, yet both belong to one successful run.
  EXPECT_EQ(moved.err, "SOURCE_DELETED:alpha\nFORKED:alpha -> gamma (home=home, copied-then-independent)\n");
  EXPECT_FALSE(fs::exists(perch("alpha")));
  EXPECT_FALSE(testing::has_listener_row(kyt, "alpha"));
  EXPECT_EQ(branches().find("a-alpha"), std::string::npos) << branches();
}

TEST_F(EndpointPurgeFork, DeleteSourceFailureLeavesACompleteFork) {
  hold_subnets({"home"});
  full_endpoint("alpha");
  // The source's work tree no longer knows its repository: git cannot remove it.
  std::ofstream(tracked() / "agents" / "alpha" / ".git") << "gitdir: /nonexistent/worktrees/alpha\n";
  auto r = kyt.run({"endpoint", "fork", "alpha", "beta", "--subnet", "home", "--delete-source"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  // git's reason in the middle can vary, so only the start and the closing hint are checked.
  EXPECT_EQ(r.err.rfind("DELETE_SOURCE_FAIL:alpha: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" (the fork is complete; re-run to delete)\n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(perch("beta") / "info.json"));
  // The failed deletion leaves the source's record and listener row in place, so the re-run that
  // the message suggests still has a source to delete.
  EXPECT_TRUE(fs::exists(perch("alpha") / "info.json"));
  EXPECT_TRUE(testing::has_listener_row(kyt, "alpha"));
}

}  // namespace
}  // namespace kyt
