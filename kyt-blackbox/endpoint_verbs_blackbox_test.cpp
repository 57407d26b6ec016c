// The endpoint verbs that act on one endpoint of this node, on the real
// binary: description, shutdown, stop, suspend and wake here, rename and
// role; ids that would lead outside the perch tree; and a description from
// another node that carries terminal controls.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-identity/subnet_store.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Fixture for tests that run the real binary through kyt.run and then look at the files it left.
// Exit code and output are checked first, then the perch record, marker or role file, so a command
// that prints the right line but leaves the wrong state still fails.
class EndpointVerbs : public testing::KytTest {
 protected:
  fs::path perch(const std::string& id) const { return kyt.kyt_home() / "ulkery" / id; }
  // Root of the role and context files: each agent's work tree is at agents/<id>, and the shared
  // git folder is at .seed.git.
  fs::path tracked() const { return kyt.kyt_home() / "tracked"; }
  // Every path under the data home, for "touched nothing" checks.
  std::set<std::string> tree() const {
    // Only paths are collected, so a file made or removed shows up in a comparison, while one
    // rewritten in place does not. A walk that fails ends the loop without throwing and returns
    // what it had so far.
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(kyt.root(), ec), end; !ec && it != end; it.increment(ec))
      out.insert(it->path().string());
    return out;
  }
  // Makes missing parent folders and replaces any earlier content. The stream is a temporary,
  // closed at the end of its statement, so a command run next reads the whole text. Binary mode
  // keeps bytes such as \xe9 as given.
  void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

// Follows one description through set, clear and show, in text and in JSON, then the failures for
// an id that does not exist and for no id at all. Results go to standard output, status lines to
// standard error.
TEST_F(EndpointVerbs, DescriptionSetClearShow) {
  testing::write_perch(kyt, "alpha");
  // Blanks at both ends are trimmed before storing: "  sorts the mail  " is kept and echoed as
  // "sorts the mail".
  auto set = kyt.run({"endpoint", "description", "set", "  sorts the mail  ", "--id", "alpha"});
  EXPECT_TRUE(set.exited_with(0)) << set.describe();
  EXPECT_EQ(set.err, "DESCRIPTION_SET:alpha: sorts the mail\n");
  EXPECT_EQ(testing::read_perch(kyt, "alpha")->resources, "sorts the mail");
  EXPECT_EQ(kyt.run({"endpoint", "description", "show", "alpha"}).out, "sorts the mail\n");
  EXPECT_EQ(kyt.run({"--json", "endpoint", "description", "show", "alpha"}).out,
            "{\n  \"id\": \"alpha\",\n  \"description\": \"sorts the mail\"\n}\n");

  // Three blanks trim to nothing, which clears the description. The record then has no value at
  // all, not an empty string, and JSON shows null.
  auto cleared = kyt.run({"endpoint", "description", "set", "   ", "--id", "alpha"});
  EXPECT_TRUE(cleared.exited_with(0));
  EXPECT_EQ(cleared.err, "DESCRIPTION_CLEARED:alpha (node seed advertises, if any)\n");
  EXPECT_EQ(testing::read_perch(kyt, "alpha")->resources, std::nullopt);
  auto shown = kyt.run({"endpoint", "description", "show", "alpha"});
  EXPECT_TRUE(shown.exited_with(0));
  EXPECT_EQ(shown.out, "(no authored blurb \u2014 the node seed advertises, if any)\n");
  EXPECT_EQ(kyt.run({"--json", "endpoint", "description", "show", "alpha"}).out,
            "{\n  \"id\": \"alpha\",\n  \"description\": null\n}\n");

  // Setting and showing report a missing endpoint with different lines, DESCRIPTION_FAIL and
  // NO_ENDPOINT, though both exit 1. A script that matches on the text has to know both.
  auto no_file = kyt.run({"endpoint", "description", "set", "x", "--id", "ghost"});
  EXPECT_TRUE(no_file.exited_with(1));
  EXPECT_EQ(no_file.err,
            "DESCRIPTION_FAIL:ghost: no endpoint ghost exists on this node, and no other machine lists it\n");
  auto no_endpoint = kyt.run({"endpoint", "description", "show", "ghost"});
  EXPECT_TRUE(no_endpoint.exited_with(1));
  EXPECT_EQ(no_endpoint.err, "NO_ENDPOINT:ghost\n");
  auto no_self = kyt.run({"endpoint", "description"});
  EXPECT_TRUE(no_self.exited_with(1));
  EXPECT_EQ(no_self.err, "NO_SELF: name an endpoint (--id <id> or $ULK_SESSION_ID)\n");
  // The caller's own endpoint, found from its session.
  testing::write_perch(kyt, "self", [](store::InfoJson& i) { i.session_id = "s-1"; });
  // The description is set by id but read back with no id: s-1 in ULK_SESSION_ID matches the
  // session_id in the record of self, and that picks the endpoint.
  EXPECT_TRUE(kyt.run({"endpoint", "description", "set", "me", "--id", "self"}).exited_with(0));
  EXPECT_EQ(kyt.run({"endpoint", "description"}, {{"ULK_SESSION_ID", "s-1"}}).out, "me\n");
}

// Checks that shutdown acts only on a perch of this machine, takes it from Active to Suspended,
// and drops its ready marker even when there is no state change to make.
TEST_F(EndpointVerbs, ShutdownIsLocalAndSuspends) {
  testing::write_perch(kyt, "alpha", [](store::InfoJson& i) { i.status = "online"; });
  testing::mark_listening(kyt, "alpha");
  // The id has the same name as the local perch on purpose. If the @laptop part were dropped
  // instead of refused, the local alpha would be shut down, and the marker check below would catch
  // it.
  auto remote = kyt.run({"endpoint", "shutdown", "alpha@laptop"});
  EXPECT_TRUE(remote.exited_with(1));
  // No machine goes by laptop here: no remote road is offered to it.
  EXPECT_EQ(remote.err,
            "UNKNOWN_NODE:alpha@laptop \u2014 unknown node 'laptop': no machine of this node's subnets has that label "
            "or node id prefix (`kyt subnet status --nodes` lists them)\n");
  EXPECT_TRUE(fs::exists(perch("alpha") / "ready"));

  auto down = kyt.run({"endpoint", "shutdown", "alpha"});
  EXPECT_TRUE(down.exited_with(0)) << down.describe();
  EXPECT_EQ(down.err, "SHUTDOWN:alpha (Active -> Suspended)\n");
  EXPECT_FALSE(fs::exists(perch("alpha") / "ready"));
  EXPECT_EQ(testing::read_perch(kyt, "alpha")->rest_state, "suspended");

  // beta is already suspended but still has a marker. The command reports NO_EDGE and exits 0, yet
  // must remove the marker: returning early on "already in the target state" would leave it
  // behind.
  testing::write_perch(kyt, "beta", [](store::InfoJson& i) { i.rest_state = "suspended"; });
  std::ofstream(perch("beta") / "ready") << "";
  auto again = kyt.run({"endpoint", "shutdown", "beta"});
  EXPECT_TRUE(again.exited_with(0)) << again.describe();
  EXPECT_EQ(again.err, "NO_EDGE:beta (already in the target state)\n");
  EXPECT_FALSE(fs::exists(perch("beta") / "ready"));

  // Not hosted here: no registry look-up for a shutdown.
  auto ghost = kyt.run({"endpoint", "shutdown", "ghost"});
  EXPECT_TRUE(ghost.exited_with(1));
  EXPECT_EQ(ghost.err, "SHUTDOWN_FAIL:ghost: no endpoint ghost exists on this node, and no other machine lists it\n");
  auto no_self = kyt.run({"endpoint", "shutdown"});
  EXPECT_TRUE(no_self.exited_with(1));
  EXPECT_EQ(no_self.err, "NO_SELF: shutdown needs an endpoint (kyt endpoint shutdown <id> or $ULK_SESSION_ID)\n");
}

// A stop has to clear every sign of a listener: the marker, the listener row and the online
// status. It also leaves the advertise-now file under identity.
TEST_F(EndpointVerbs, StopUnregistersAndMarksOffline) {
  testing::write_perch(kyt, "alpha", [](store::InfoJson& i) { i.status = "online"; });
  testing::mark_listening(kyt, "alpha");
  auto stopped = kyt.run({"endpoint", "stop", "alpha"});
  EXPECT_TRUE(stopped.exited_with(0)) << stopped.describe();
  EXPECT_EQ(stopped.err, "STOPPED:alpha\n");
  EXPECT_FALSE(fs::exists(perch("alpha") / "ready"));
  EXPECT_FALSE(testing::has_listener_row(kyt, "alpha"));
  EXPECT_EQ(testing::read_perch(kyt, "alpha")->status, "offline");
  EXPECT_TRUE(fs::exists(kyt.kyt_home() / "identity" / "advertise-now"));

  // A perch with no ready marker is stopped all the same.
  testing::write_perch(kyt, "beta", [](store::InfoJson& i) { i.status = "online"; });
  // With no marker the command still exits 0 and still writes the offline status; only the text in
  // brackets differs from a normal stop.
  auto unmarked = kyt.run({"endpoint", "stop", "beta"});
  EXPECT_TRUE(unmarked.exited_with(0)) << unmarked.describe();
  EXPECT_EQ(unmarked.err, "STOPPED:beta (no ready marker; address unregistered)\n");
  EXPECT_EQ(testing::read_perch(kyt, "beta")->status, "offline");
}

// A record that is JSON but lacks the pid, status and session id reads one
// way everywhere: listed CORRUPT, not live, so a stop says it is damaged
// and a purge without --force removes it.
TEST_F(EndpointVerbs, ADamagedRecordIsNeitherLiveNorOnline) {
  // The JSON is written by hand, since the record must lack fields. It parses, so this is the case
  // of a valid file with missing members, not of broken syntax.
  write_file(perch("t9") / "info.json", R"({"id":"t9","state":"ready_agent","started":"1"})");
  auto listed = kyt.run({"endpoint", "list"}, {{"NO_COLOR", "1"}});
  EXPECT_NE(listed.out.find("CORRUPT"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("ONLINE"), std::string::npos) << listed.out;
  // The stop exits 0 and leaves the perch in place, so the purge that follows has something to
  // remove. Only the start of the line is pinned here, and only the end of the purge output.
  auto stopped = kyt.run({"endpoint", "stop", "t9"});
  EXPECT_TRUE(stopped.exited_with(0)) << stopped.describe();
  EXPECT_TRUE(stopped.err.starts_with("STOPPED:t9 (its record info.json is damaged")) << stopped.err;
  auto purged = kyt.run({"endpoint", "purge", "t9", "--yes"});
  EXPECT_TRUE(purged.exited_with(0)) << purged.describe();
  EXPECT_TRUE(purged.err.ends_with("PURGED:t9\n")) << purged.err;
  EXPECT_FALSE(fs::exists(perch("t9")));
}

// A listener killed outright leaves its ready marker: the status view does
// not call such an endpoint ready.
TEST_F(EndpointVerbs, AMarkerAnEndedListenerLeftIsNotReady) {
  // The record has no status, while the marker and the listener row are there, so a view that
  // trusted the marker alone would print ready=true.
  testing::write_perch(kyt, "gone", [](store::InfoJson& i) { i.status.reset(); });
  testing::mark_listening(kyt, "gone");
  auto r = kyt.run({"daemon", "status"});
  // The spaces around the name make it match as a whole column, not as part of another word. The
  // assertion must stop the test when nothing is found, because substr throws for a start of npos.
  const std::size_t at = r.out.find("  gone ");
  ASSERT_NE(at, std::string::npos) << r.describe();
  // Cuts out the one line from the match to its newline, so that another endpoint's values cannot
  // satisfy the check. Were there no newline, the count would be huge and substr would stop at the
  // end of the text.
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_NE(line.find("ready=false alive=false"), std::string::npos) << line;
}

// Stop, purge and shutdown act on this machine's endpoints only: an id this
// machine has nothing of is refused, exit 1, naming the machine the
// subnet's registry places it on when there is one, and touching nothing;
// an <id>@<node> is refused alike by all three.
TEST_F(EndpointVerbs, StopPurgeAndShutdownRefuseAnIdThatIsNotHere) {
  // Stands for another node's id, so both registry rows below belong to a machine that is not this
  // one, labelled gamma.
  const std::string other(64, 'a');
  proto::SubnetRegistry lab;
  lab.by_id["eo2"] = {testing::instance_on(other, proto::InstanceStatus::Active, "gamma")};
  // An Offline row does not count as a place where the endpoint lives: the case for "gone" below
  // expects the same answer as for an id found nowhere, while the Active eo2 is reported on gamma.
  lab.by_id["gone"] = {testing::instance_on(other, proto::InstanceStatus::Offline, "gamma")};
  testing::write_snapshot(kyt, "lab", lab);
  // An id that is nowhere: none here, and no other machine lists it.
  const auto nowhere = [](const std::string& id) {
    return id + ": no endpoint " + id + " exists on this node, and no other machine lists it\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Three kinds of refusal: an id found nowhere, an id the registry places on gamma, and an id
  // typed with @gamma. The last is refused for its form: eo1 is in no registry row, and the answer
  // is still LOCAL_ONLY. --force does not get past any of them.
  const std::vector<Case> cases = {
      {{"stop", "nosuch"}, "STOP_FAIL:" + nowhere("nosuch")},
      {{"purge", "nosuch"}, "PURGE_FAIL:" + nowhere("nosuch")},
      {{"purge", "nosuch", "--force", "--yes"}, "PURGE_FAIL:" + nowhere("nosuch")},
      {{"shutdown", "nosuch"}, "SHUTDOWN_FAIL:" + nowhere("nosuch")},
      {{"stop", "gone"}, "STOP_FAIL:" + nowhere("gone")},
      {{"stop", "eo2"},
       "STOP_FAIL:eo2: this endpoint is not hosted on this node \u2014 it lives on gamma: run `kyt endpoint stop eo2` "
       "there\n"},
      {{"purge", "eo2", "--force", "--yes"},
       "PURGE_FAIL:eo2: this endpoint is not hosted on this node \u2014 it lives on gamma: run `kyt endpoint purge "
       "eo2` there\n"},
      {{"shutdown", "eo2"},
       "SHUTDOWN_FAIL:eo2: this endpoint is not hosted on this node \u2014 it lives on gamma: run `kyt endpoint "
       "shutdown eo2` there\n"},
      {{"stop", "eo1@gamma"},
       "LOCAL_ONLY:eo1@gamma \u2014 stop acts on this machine's endpoints only; run `kyt endpoint stop eo1` on gamma, "
       "or use `kyt endpoint suspend eo1@gamma` remotely\n"},
      {{"purge", "eo1@gamma", "--force", "--yes"},
       "LOCAL_ONLY:eo1@gamma \u2014 purge acts on this machine's endpoints only; run `kyt endpoint purge eo1` on "
       "gamma, or use `kyt endpoint suspend eo1@gamma` remotely\n"},
      {{"shutdown", "eo1@gamma"},
       "LOCAL_ONLY:eo1@gamma \u2014 shutdown is an endpoint's own verb; use `kyt endpoint suspend eo1@gamma` "
       "remotely\n"},
  };
  // The runtime folder may be made by the look for a daemon; the data home
  // is left as it was.
  const auto home_tree = [&] {
    // Narrows the full tree to paths that begin with the data home, leaving out whatever else lies
    // under the root.
    std::set<std::string> out;
    for (const std::string& p : tree())
      if (p.starts_with(kyt.kyt_home().string())) out.insert(p);
    return out;
  };
  const std::set<std::string> before = home_tree();
  for (const Case& c : cases) {
    // The table leaves out the leading "endpoint" word, so it is put in front here. The joined
    // words name the failing case in the trace.
    std::vector<std::string> argv{"endpoint"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(argv, " ")));
    auto r = kyt.run(argv);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, c.err);
  }
  // Compared once after all cases, so a failure here says that some refusal made or removed a
  // path, but not which one.
  EXPECT_EQ(home_tree(), before) << "a refusal changed the data home";

  // What is left of a purge cut short (the perch without its record) is
  // this machine's: purged, without a stop window for a listener it has not.
  fs::create_directories(perch("half") / "spool");
  // The folder holds only a spool and no info.json. Finding the folder is enough to count the id
  // as local, and neither --force nor a prior stop is needed.
  auto rest = kyt.run({"endpoint", "purge", "half", "--yes"});
  EXPECT_TRUE(rest.exited_with(0)) << rest.describe();
  EXPECT_EQ(rest.err, "PURGED:half\n");
  EXPECT_FALSE(fs::exists(perch("half")));
}

// Walks one perch through suspend and wake. Repeating either verb is not an error: it exits 0 with
// NO_EDGE.
TEST_F(EndpointVerbs, SuspendAndWakeHere) {
  testing::write_perch(kyt, "alpha", [](store::InfoJson& i) { i.status = "online"; });
  auto suspended = kyt.run({"endpoint", "suspend", "alpha"});
  EXPECT_TRUE(suspended.exited_with(0)) << suspended.describe();
  EXPECT_EQ(suspended.err, "SUSPENDED:alpha (Active -> Suspended)\n");
  // Suspending also leaves a .more-done file in the perch, besides changing the rest state.
  EXPECT_TRUE(fs::exists(perch("alpha") / ".more-done"));
  auto twice = kyt.run({"endpoint", "suspend", "alpha"});
  EXPECT_TRUE(twice.exited_with(0));
  EXPECT_EQ(twice.err, "NO_EDGE:alpha (already in the target state)\n");

  EXPECT_EQ(kyt.run({"endpoint", "wake", "alpha"}).err, "WOKE:alpha (Suspended -> Active)\n");
  EXPECT_EQ(testing::read_perch(kyt, "alpha")->rest_state, "active");
  // The record is written again with a host_error. The wake then has no change to make and exits
  // 0, but still has to print the stored error as a note; otherwise the user would learn only that
  // nothing changed.
  testing::write_perch(kyt, "alpha", [](store::InfoJson& i) {
    i.status = "online";
    i.host_error = "adapter not registered: tool";
  });
  auto noted = kyt.run({"endpoint", "wake", "alpha"});
  EXPECT_TRUE(noted.exited_with(0));
  EXPECT_EQ(noted.err,
            "NO_EDGE:alpha (already in the target state)\n  note: the daemon could not resume this endpoint \u2014 "
            "adapter not registered: tool\n");
}

// Covers the rename in order of its checks: the new id, a live perch, nothing to rename, then the
// two arms, perches first and context second. The later steps build on the state the earlier ones
// leave, so their order matters.
TEST_F(EndpointVerbs, RenameArms) {
  // Positions count from 0: in "a:b" the colon is at 1. No perch alpha exists yet, so getting this
  // error and not "no perch" shows that the new id is checked first. A malformed id exits 2, other
  // failures exit 1.
  auto bad = kyt.run({"endpoint", "rename", "alpha", "a:b"});
  EXPECT_TRUE(bad.exited_with(2));
  EXPECT_EQ(bad.err.rfind("ERROR: invalid new id: endpoint id has a disallowed character ':' at position 1", 0), 0u)
      << bad.err;

  // Only the record says online; no marker or listener row was made. That is enough for the rename
  // to be refused.
  testing::write_perch(kyt, "live", [](store::InfoJson& i) { i.status = "online"; });
  auto live = kyt.run({"endpoint", "rename", "live", "calm"});
  EXPECT_TRUE(live.exited_with(1));
  EXPECT_EQ(live.err, "ERROR: perch is live (stop it first): live\n");

  auto nothing = kyt.run({"endpoint", "rename", "ghost", "spirit"});
  EXPECT_TRUE(nothing.exited_with(1));
  EXPECT_EQ(nothing.err, "ERROR: no perch for: ghost\n");

  // A perch whose record is gone has no listener: it is not called live.
  fs::create_directories(perch("bare") / "spool");
  auto bare = kyt.run({"endpoint", "rename", "bare", "clad"});
  EXPECT_TRUE(bare.exited_with(0)) << bare.describe();
  EXPECT_TRUE(fs::exists(perch("clad") / "spool"));
  EXPECT_FALSE(fs::exists(perch("bare")));

  // alpha with its psyche and a role; a stray folder where the new work
  // tree goes makes the context arm fail once.
  testing::write_perch(kyt, "alpha");
  // The last argument nests this perch under alpha. Its name is derived from the owner's, so the
  // rename has to change the outer folder, the nested folder and the ids together.
  testing::write_perch(kyt, "alpha-psyche", {}, "alpha");
  write_file(kyt.root() / "role.md", "keeps the books\n");
  // Setting a role gives alpha a context, without which the rename would have no context arm to
  // run or to fail.
  ASSERT_TRUE(kyt.run({"endpoint", "role", "--id", "alpha", "--overwrite", (kyt.root() / "role.md").string()})
                  .exited_with(0));
  write_file(tracked() / "agents" / "beta" / "stray", "x");
  // The perches move before the context is tried, and they are not moved back when it fails. The
  // command exits 1 with alpha's perches already named beta, and its message has to say how to
  // finish.
  auto half = kyt.run({"endpoint", "rename", "alpha", "beta"});
  EXPECT_TRUE(half.exited_with(1)) << half.describe();
  EXPECT_EQ(half.err.rfind("ERROR: perches renamed but context rename failed: ", 0), 0u) << half.err;
  EXPECT_NE(half.err.find("\nrecover: rerun `kyt endpoint rename alpha beta` after fixing the cause (perch arm will "
                          "report NotFound and the context arm will retry)\n"),
            std::string::npos)
      << half.err;
  // Shows that the perch arm was completed despite the exit code: the nested psyche has its new
  // name, and the record inside beta carries the new id, not just the folder.
  EXPECT_TRUE(fs::exists(perch("beta") / "nested" / "beta-psyche" / "info.json"));
  EXPECT_EQ(testing::read_perch(kyt, "beta")->id, "beta");

  fs::remove_all(tracked() / "agents" / "beta");
  // The very same command finishes the job. There is no alpha perch any more, but alpha's context
  // is still there, so this counts as success; with neither, as for ghost above, it is an error.
  auto rerun = kyt.run({"endpoint", "rename", "alpha", "beta"});
  EXPECT_TRUE(rerun.exited_with(0)) << rerun.describe();
  EXPECT_EQ(rerun.err, "renamed alpha -> beta (context only; no perch)\n");
  // The role followed the context to its new name. It has no final newline because trailing white
  // space is dropped when a role is stored.
  EXPECT_EQ(kyt.run({"endpoint", "role", "--id", "beta"}).out, "keeps the books");

  // A new id whose context branch exists changes nothing.
  testing::write_perch(kyt, "gamma");
  // gamma has a perch but was given no context, and the existing branch a-beta still blocks it.
  // The branch has to be checked before any perch moves, or this would end half renamed like the
  // case above.
  auto taken = kyt.run({"endpoint", "rename", "gamma", "beta"});
  EXPECT_TRUE(taken.exited_with(1));
  EXPECT_EQ(taken.err, "ERROR: context branch already exists: a-beta\n");
  EXPECT_TRUE(fs::exists(perch("gamma") / "info.json"));

  // A plain rename of both perches.
  auto both = kyt.run({"endpoint", "rename", "beta", "delta"});
  EXPECT_TRUE(both.exited_with(0)) << both.describe();
  // Standard output has one line for each perch renamed, giving its new id, and the summary goes
  // to standard error, so a script can read the new names without the prose.
  EXPECT_EQ(both.out, "RENAMED:delta\nRENAMED:delta-psyche\n");
  EXPECT_EQ(both.err, "renamed beta -> delta (2 perch(es))\n");
  EXPECT_EQ(kyt.run({"endpoint", "role", "--id", "delta"}).out, "keeps the books");
}

// Covers the three answers to a read (unknown id, no role yet, role set), then the ways an
// overwrite can fail: before the file is written, which keeps the old role, and after it, which
// does not.
TEST_F(EndpointVerbs, RoleShowAndOverwrite) {
  // An id this machine knows nothing of: no perch, no synchronised context.
  auto unknown = kyt.run({"endpoint", "role", "--id", "alpha"});
  EXPECT_TRUE(unknown.exited_with(1));
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "ROLE_FAIL:alpha: no endpoint alpha exists on this node, and no other machine lists it\n");

  testing::write_perch(kyt, "alpha");
  // A perch without a role is not a failure: it exits 0 with empty standard output, and the hint
  // goes to standard error, so a caller never takes the hint for a role.
  auto none = kyt.run({"endpoint", "role", "--id", "alpha"});
  EXPECT_TRUE(none.exited_with(0));
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "(no role set for alpha \u2014 author one with: kyt endpoint role --overwrite <file>)\n");
  EXPECT_EQ(kyt.run({"--json", "endpoint", "role", "--id", "alpha"}).out,
            "{\n  \"id\": \"alpha\",\n  \"role\": null\n}\n");

  write_file(kyt.root() / "role.md", "# Role\nkeeps the books\n\n  \n\n");
  auto set = kyt.run({"endpoint", "role", "--id", "alpha", "--overwrite", (kyt.root() / "role.md").string()});
  EXPECT_TRUE(set.exited_with(0)) << set.describe();
  // The count is of what is stored, not of what was read. The blank lines at the end are trimmed,
  // leaving "# Role" (6), a newline (1) and "keeps the books" (15), which makes 22 bytes.
  EXPECT_EQ(set.err, "ROLE_SET:alpha (22 bytes)\n");
  EXPECT_EQ(read_file(tracked() / "agents" / "alpha" / "live-role.md"), "# Role\nkeeps the books");
  EXPECT_EQ(kyt.run({"endpoint", "role", "--id", "alpha"}).out, "# Role\nkeeps the books");
  EXPECT_EQ(kyt.run({"--json", "endpoint", "role", "--id", "alpha"}).out,
            "{\n  \"id\": \"alpha\",\n  \"role\": \"# Role\\nkeeps the books\"\n}\n");

  // The byte \xe9 opens a multi-byte sequence in UTF-8, and a newline cannot continue it, so the
  // file is not valid UTF-8.
  write_file(kyt.root() / "bad.md", "caf\xe9\n");
  // The message repeats the path as typed, relative and unresolved. Only its start is pinned; the
  // absolute path below pins the whole line.
  auto bad = kyt.run({"endpoint", "role", "--id", "alpha", "--overwrite", "../bad.md"}, {}, std::nullopt);
  EXPECT_TRUE(bad.exited_with(1));
  EXPECT_EQ(bad.err.rfind("ROLE_FAIL:alpha: read ../bad.md: ", 0), 0u) << bad.err;
  const std::string path = (kyt.root() / "bad.md").string();
  auto not_utf8 = kyt.run({"endpoint", "role", "--id", "alpha", "--overwrite", path});
  EXPECT_EQ(not_utf8.err, "ROLE_FAIL:alpha: read " + path + ": stream did not contain valid UTF-8\n");
  // The input is read and checked before the old role is touched, so both failures leave the
  // earlier text in place.
  EXPECT_EQ(read_file(tracked() / "agents" / "alpha" / "live-role.md"), "# Role\nkeeps the books");

  // A commit that fails after the file is written says what the file holds.
  std::ofstream(tracked() / ".seed.git" / "refs" / "heads" / "a-alpha", std::ios::trunc);
  write_file(kyt.root() / "role.md", "a newer role\n");
  // The branch's ref file was just emptied, so the commit cannot succeed. The role file is written
  // before the commit and is not put back, which is why the error has to name the file and say
  // that it already holds the new text.
  auto uncommitted = kyt.run({"endpoint", "role", "--id", "alpha", "--overwrite", (kyt.root() / "role.md").string()});
  EXPECT_TRUE(uncommitted.exited_with(1)) << uncommitted.describe();
  const std::string role_file = (tracked() / "agents" / "alpha" / "live-role.md").string();
  EXPECT_TRUE(uncommitted.err.starts_with("ROLE_FAIL:alpha: commit: ")) << uncommitted.err;
  EXPECT_TRUE(uncommitted.err.ends_with(" (" + role_file + " holds the new role, not committed)\n")) << uncommitted.err;
  EXPECT_EQ(read_file(role_file), "a newer role");

  auto no_self = kyt.run({"endpoint", "role"});
  EXPECT_TRUE(no_self.exited_with(1));
  EXPECT_EQ(no_self.err, "NO_SELF: name an endpoint (--id <id> or $ULK_SESSION_ID)\n");
}

// An agent not set up here whose context folder holds files, and one
// whose folder is a link to another agent's: each role write is refused
// in the store's words, and no file is touched or written through.
TEST_F(EndpointVerbs, ARoleWriteIntoAFolderThatIsNoWorkTreeSaysWhy) {
  write_file(kyt.root() / "role.md", "a role\n");
  const std::string role = (kyt.root() / "role.md").string();
  // alpha is set up properly first, so that the link made below leads to a real work tree with a
  // role that could be overwritten.
  ASSERT_TRUE(kyt.run({"endpoint", "role", "--id", "alpha", "--overwrite", role}).exited_with(0));
  write_file(tracked() / "agents" / "beta" / "notes.md", "left here\n");
  fs::create_directory_symlink(tracked() / "agents" / "alpha", tracked() / "agents" / "gamma");
  // The text differs from the one alpha holds, so a write that went through gamma's link would
  // show in alpha's live-role.md.
  write_file(kyt.root() / "role.md", "another role\n");

  const std::string beta = (tracked() / "agents" / "beta").string();
  // beta's folder has a file but no .git. Checking a branch out there could mix with or replace
  // what is in it, so the command refuses and tells the user to move the files.
  auto unset = kyt.run({"endpoint", "role", "--id", "beta", "--overwrite", role});
  EXPECT_TRUE(unset.exited_with(1)) << unset.describe();
  EXPECT_EQ(unset.err, "ROLE_FAIL:beta: the work tree folder " + beta +
                           " holds files but is not set up as the work tree of a-beta (it has no .git): move them "
                           "aside and the next use checks a-beta out there\n");
  EXPECT_EQ(read_file(tracked() / "agents" / "beta" / "notes.md"), "left here\n");

  auto linked = kyt.run({"endpoint", "role", "--id", "gamma", "--overwrite", role});
  EXPECT_TRUE(linked.exited_with(1)) << linked.describe();
  EXPECT_TRUE(linked.err.starts_with("ROLE_FAIL:gamma: the work tree folder " +
                                     (tracked() / "agents" / "gamma").string() + " is a symbolic link"))
      << linked.err;
  EXPECT_EQ(read_file(tracked() / "agents" / "alpha" / "live-role.md"), "a role");
  // Reading is refused through the link as well; otherwise alpha's role would be shown as gamma's.
  auto shown = kyt.run({"endpoint", "role", "--id", "gamma"});
  EXPECT_TRUE(shown.exited_with(1)) << shown.describe();
  EXPECT_EQ(shown.out, "");
  EXPECT_TRUE(shown.err.starts_with("ROLE_FAIL:gamma: the work tree folder ")) << shown.err;
}

TEST_F(EndpointVerbs, IdsThatLeaveThePerchTreeTouchNothing) {
  // This is where "../x" leads from the perch folder: ulkery/../x is the x folder next to it. With
  // a ready marker inside, a command that followed the path would find something that looks like a
  // perch and could change it.
  write_file(kyt.kyt_home() / "x" / "ready", "");
  {
    // Gives the fork case a subnet that exists, so that its refusal is about the source id and not
    // about the name "home".
    store::SubnetStore subnets;
    ASSERT_TRUE(subnets.create("home"));
    ASSERT_TRUE(subnets.save_to(kyt.kyt_home() / "identity" / "subnet.json"));
  }
  // Taken after the setup, so only the commands can account for a difference. Unlike the refusal
  // test above, this covers everything under the root.
  const auto before = tree();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_start;
  };
  // Most verbs reject the id by its characters and exit 2. The fork treats it as a source that is
  // not on this node and exits 1, so the exit code is part of each row.
  const std::vector<Case> cases = {
      {{"endpoint", "purge", "..", "--yes", "--force"}, 2, "ERROR: invalid id: endpoint id has a disallowed"},
      {{"endpoint", "stop", "../x"}, 2, "ERROR: invalid id: endpoint id has a disallowed"},
      {{"endpoint", "fork", "../x", "b", "--subnet", "home"}, 1,
       "NO_SOURCE:../x \u2014 not on this node: a fork copies an endpoint of this machine\n"},
      {{"endpoint", "role", "--id", ".."}, 2, "ERROR: invalid id: endpoint id has a disallowed"},
      {{"endpoint", "role", "--id", "..", "--overwrite", "/dev/null"}, 2, "ERROR: invalid id: "},
      {{"endpoint", "rename", "..", "fresh"}, 2, "ERROR: invalid id: "},
      {{"endpoint", "description", "set", "x", "--id", "../x"}, 2, "ERROR: invalid id: "},
      {{"endpoint", "suspend", "../x"}, 2, "ERROR: invalid id: "},
      {{"endpoint", "shutdown", "../x"}, 2, "ERROR: invalid id: "},
      {{"endpoint", "digest", "../x"}, 2, "ERROR: invalid id: "},
  };
  for (const Case& c : cases) {
    auto r = kyt.run(c.args);
    EXPECT_TRUE(r.exited_with(c.exit_code)) << r.describe();
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // scan the rest of the output.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.args[1] << ": " << r.err;
  }
  EXPECT_EQ(tree(), before);
}

// A description and a type taken from another node's registry row are printed without their
// control characters in the text listing, while JSON keeps them in escaped form.
TEST_F(EndpointVerbs, RemoteDescriptionsLoseTerminalControls) {
  {
    auto scope = kyt.enter();
    store::SubnetStore subnets;
    ASSERT_TRUE(subnets.create("home"));
    ASSERT_TRUE(subnets.save_to(kyt.kyt_home() / "identity" / "subnet.json"));
  }
  proto::SubnetRegistry registry;
  proto::Instance row = testing::instance_on(std::string(64, 'b'), proto::InstanceStatus::Active, "laptop");
  // Only the control characters are removed, not the printable rest of each sequence: ESC and BEL
  // go, and "]0;owned" and "[2J" stay as harmless text.
  row.resources = "sorts \x1b]0;owned\x07the mail \x1b[2J";
  row.endpoint_type = "ready\x1b[31m_agent";
  registry.by_id["scout"] = {row};
  testing::write_snapshot(kyt, "home", registry);
  auto listed = kyt.run({"endpoint", "list", "--detail"});
  EXPECT_TRUE(listed.exited_with(0)) << listed.describe();
  EXPECT_NE(listed.out.find("sorts ]0;ownedthe mail [2J"), std::string::npos) << listed.out;
  // Looks at the whole output, so an escape from endpoint_type would be caught too, though no
  // check above names that field.
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << listed.out;
  // JSON keeps the values as they came.
  auto json = kyt.run({"--json", "endpoint", "list"});
  EXPECT_NE(json.out.find("\\u001b[2J"), std::string::npos) << json.out;
}

// Text from outside (a description, an id typed on the command line) reaches
// a person's terminal without the controls it carried, on every command that
// shows it; what is left of it still shows, and JSON keeps it escaped.
TEST_F(EndpointVerbs, OutsideTextReachesTheTerminalWithoutItsControls) {
  testing::write_perch(kyt, "alice");
  // Carries three controls: ESC, BEL and U+202E, which reverses the text direction. Without them
  // it reads "loc [2J]0;TITLE rev", the text the first three cases expect.
  const std::string description = "loc \x1b[2J\x1b]0;TITLE\x07 \u202erev";
  // The same for a typed id: without U+202E and ESC it reads "ab[2J", which is how the error lines
  // must show it.
  const std::string id = "a\u202eb\x1b[2J";
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // on standard error when `err`, else on standard output
    bool err;
  };
  // Order matters: the first case stores the description that the next two show.
  const Case cases[] = {
      {{"endpoint", "description", "set", "--id", "alice", description}, "DESCRIPTION_SET:alice: loc [2J]0;TITLE rev\n",
       true},
      {{"endpoint", "description", "show", "alice"}, "loc [2J]0;TITLE rev\n", false},
      {{"endpoint", "list", "--detail"}, "loc [2J]0;TITLE rev", false},
      {{"ready", id, "--once"}, "READY_FAIL:ab[2J: ", true},
      {{"send", id}, "INVALID_ID:ab[2J: endpoint id has a disallowed character", true},
  };
  for (const Case& c : cases) {
    auto r = kyt.run(c.args, {}, std::string("hello\n"));
    const std::string& seen = c.err ? r.err : r.out;
    EXPECT_NE(seen.find(c.shown), std::string::npos) << c.args[0] << " " << c.args[1] << ": " << r.describe();
    // Both streams are searched in each case, not just the one with the expected text. U+202E
    // takes several bytes in UTF-8, so the controls are compared as strings and not as single
    // characters.
    for (const std::string& stream : {r.out, r.err})
      for (std::string_view control : {"\x1b", "\x07", "\u202e"})
        EXPECT_EQ(stream.find(control), std::string::npos) << c.args[0] << " " << c.args[1] << ": " << stream;
  }
  auto json = kyt.run({"--json", "endpoint", "description", "show", "alice"});
  // The searched text stops before U+202E, so the test does not fix how JSON writes that
  // character.
  EXPECT_NE(json.out.find("loc \\u001b[2J\\u001b]0;TITLE\\u0007"), std::string::npos) << json.out;
}

}  // namespace
}  // namespace kyt
