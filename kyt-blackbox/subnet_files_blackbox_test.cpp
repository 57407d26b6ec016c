// The subnet commands that work on this machine's files: leave, prune,
// revoke, detach and attach, and the status report, through the real
// binary in a data home whose trust files the tests lay out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-blackbox/subnet_test_support.h"
#include "kyt-identity/attachment_store.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/rotation_pending.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/daemon_settings.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;

// A registry row placing an endpoint on a node. Only the node, status and epoch are set; the
// endpoint's id is the by_id key the caller files the row under.
proto::Instance row_on(const std::string& node, proto::InstanceStatus status = proto::InstanceStatus::Active) {
  proto::Instance i;
  i.node = node;
  i.status = status;
  i.epoch = 1;
  return i;
}

// Fixture that writes the trust files under identity/ directly, runs the binary and then reads the
// files back. Each command is a separate process, so the files are all that passes between a test
// and the commands it runs.
class SubnetFiles : public testing::KytTest {
 protected:
  fs::path identity() const { return kyt.kyt_home() / "identity"; }
  // Overwrites subnet.json with new subnets, each with its own new seed at epoch 1. Call it once
  // at the start, as a second call would discard the seeds the earlier rows belong to.
  void hold(const std::vector<std::string>& names) {
    store::SubnetStore s;
    for (const auto& n : names) ASSERT_TRUE(s.create(n));
    fs::create_directories(identity());
    ASSERT_TRUE(s.save_to(identity() / "subnet.json"));
  }
  // Adds one roster row for a node in one subnet. Rows are kept per subnet, so the same id added
  // to lab and ops makes two rows for one identity.
  void member(const std::string& subnet, const std::string& id, const std::string& label) {
    ASSERT_TRUE(store::RosterStore::update_at(identity() / "roster.json", [&](store::RosterStore& r) {
      r.upsert_member(subnet, id, label, "", std::nullopt, "1", 0);
      return true;
    }));
  }
  void snapshot(const std::string& subnet, const proto::SubnetRegistry& registry) {
    fs::create_directories(identity() / "registry");
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and is complete before the next command reads it.
    std::ofstream(identity() / "registry" / (subnet + ".json")) << proto::subnet_registry_text(registry);
  }
  // Text that does not parse comes back as an empty registry, the same result as a snapshot whose
  // rows were all removed.
  proto::SubnetRegistry snapshot_of(const std::string& subnet) {
    return proto::parse_subnet_registry(testing::read_file(identity() / "registry" / (subnet + ".json")))
        .value_or(proto::SubnetRegistry{});
  }
  // This node's id, minted by a command that loads the key.
  std::string own_id() {
    (void)kyt.run({"subnet", "status"});
    // The status run above is wanted only for its side effect of creating node.key, so its result
    // is dropped. The id is the public key in hex.
    auto key = store::read_node_key_from(identity() / "node.key");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a string. The empty string below stands for the failure.
    EXPECT_TRUE(key);
    return key ? proto::key_to_hex(key->verifying_key().bytes()) : "";
  }
  // Loads the file anew on each call, so a check placed after a command sees what that command
  // wrote.
  store::RosterStore roster() const { return store::RosterStore::load_from(identity() / "roster.json"); }

  // Both ids are 64 hex digits, as a real key's are, and share their first digit d while differing
  // in the second. Their labels also overlap, desk being the start of desktop, so the tests can
  // tell an exact match from a prefix match.
  const std::string x = "d1" + std::string(62, 'a');  // "Desk", in lab and ops
  const std::string y = "d2" + std::string(62, 'b');  // "desktop", in lab
};

TEST_F(SubnetFiles, LeaveDropsTheSubnetItsRowsItsMarkAndItsSnapshotOnly) {
  hold({"lab", "ops"});
  member("lab", x, "Desk");
  member("lab", y, "desktop");
  member("ops", x, "Desk");
  // A tombstone for a third node that has no member row, to show that leaving clears the subnet's
  // tombstones as well as its members.
  ASSERT_TRUE(store::RosterStore::update_at(identity() / "roster.json", [&](store::RosterStore& r) {
    r.add_tombstone("lab", std::string(64, 'c'), "1");
    return true;
  }));
  // Both subnets are marked detached, so the check below can show that only lab's mark goes and
  // the one for ops stays.
  ASSERT_TRUE(store::AttachmentStore::from_names(std::vector<std::string>{"lab", "ops"}).save_to(identity() / "attachment.json"));
  snapshot("lab", {});
  snapshot("ops", {});

  auto wrong_case = kyt.run({"subnet", "leave", "Lab"});
  EXPECT_TRUE(wrong_case.exited_with(2)) << wrong_case.describe();
  EXPECT_EQ(wrong_case.err, "NO_SUCH_SUBNET:Lab\n");

  auto r = kyt.run({"subnet", "leave", "lab"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // The count is of rows in lab alone, x and y. The row of x in ops is neither counted nor
  // dropped, which leaves the single member checked below.
  EXPECT_EQ(r.err, "LEFT:lab (seed removed, 2 roster member(s) dropped). The remaining members still hold the old "
                   "seed \u2014 rotate it there if this machine must not rejoin.\n");
  const auto left = store::SubnetStore::load_from(identity() / "subnet.json");
  ASSERT_EQ(left.subnets.size(), 1u);
  EXPECT_EQ(left.subnets.front().name, "ops");
  EXPECT_EQ(roster().members.size(), 1u);
  EXPECT_TRUE(roster().tombstones.empty());
  EXPECT_EQ(store::AttachmentStore::load_from(identity() / "attachment.json").detached, std::set<std::string>{"ops"});
  EXPECT_FALSE(fs::exists(identity() / "registry" / "lab.json"));
  EXPECT_TRUE(fs::exists(identity() / "registry" / "ops.json"));

  // No rows and no snapshot: still left.
  auto bare = kyt.run({"subnet", "leave", "ops"});
  EXPECT_TRUE(bare.exited_with(0)) << bare.describe();
  EXPECT_TRUE(bare.err.starts_with("LEFT:ops (seed removed, 1 roster member(s) dropped).")) << bare.err;
}

TEST_F(SubnetFiles, PruneTombstonesEverySubnetOfOneIdentityAndCleansTheSnapshots) {
  hold({"lab", "ops"});
  const std::string me = own_id();
  member("lab", me, "me");
  member("lab", x, "Desk");
  member("ops", x, "Desk");
  member("lab", y, "desktop");
  // x has a row under each of two endpoints and a label entry, which together make the 3 registry
  // rows reported when it is pruned. alpha also holds y, so that endpoint must survive, while solo
  // has nothing left.
  proto::SubnetRegistry lab;
  lab.by_id["alpha"] = {row_on(x), row_on(y)};
  lab.by_id["solo"] = {row_on(x)};
  lab.node_labels[x] = {"Desk", 1};
  snapshot("lab", lab);
  snapshot("ops", {});

  // DES is the start of two labels but matches neither, since a label must match whole. The empty
  // query is a prefix of each id, so it is ambiguous, and x is listed once although it is in two
  // subnets. ME shows that a label is matched without regard to case and that this node is
  // recognised as itself.
  const std::pair<std::string, std::string> refused[] = {
      {"DES", "NO_MATCH:DES \u2014 no member identity matches (hex, prefix, or label)\n"},
      {"", "AMBIGUOUS: \u2014 several identities match: " + me.substr(0, 8) +
               "\u2026, d1aaaaaa\u2026, d2bbbbbb\u2026 (use a longer prefix)\n"},
      {"ME",
       "OWN_IDENTITY:ME \u2014 prune removes OTHER nodes' rows; use `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt "
       "subnet leave` to exit a subnet\n"},
  };
  const std::string roster_before = testing::read_file(identity() / "roster.json");
  for (const auto& [query, line] : refused) {
    auto r = kyt.run({"subnet", "prune", query});
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, line);
  }
  // Compared as text, so a refused prune may not even rewrite the roster in another form.
  EXPECT_EQ(testing::read_file(identity() / "roster.json"), roster_before);

  const std::string note =
      ". Note: a local tombstone is not revocation \u2014 it does not propagate or rotate the seed (the machine still "
      "holds it). Use `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet revoke` to revoke fleet-wide and rotate "
      "the seed.\n";
  // A label in another case still finds Desk and does not reach desktop. One prune covers both
  // subnets that list the node.
  auto r = kyt.run({"subnet", "prune", "dESK"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "PRUNED:d1aaaaaa\u2026 (2 roster tombstone(s) [lab, ops], 3 registry row(s))" + note);
  EXPECT_TRUE(roster().is_tombstoned("lab", x));
  EXPECT_TRUE(roster().is_tombstoned("ops", x));
  EXPECT_EQ(roster().members.size(), 4u) << "member rows stay";
  const auto cleaned = snapshot_of("lab");
  // The endpoint whose only row was x is gone from the map altogether and not left behind with an
  // empty list.
  EXPECT_EQ(cleaned.by_id.size(), 1u);
  EXPECT_EQ(cleaned.by_id.at("alpha").size(), 1u);
  EXPECT_TRUE(cleaned.node_labels.empty());
  EXPECT_NE(testing::read_file(identity() / "registry" / "repair-evict.meta").find(x), std::string::npos)
      << "queued for the running registry host";

  // An id is accepted in capitals too. The cast to unsigned char is there because toupper is
  // undefined for a negative char.
  std::string upper = x;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = kyt.run({"subnet", "prune", upper});
  ASSERT_TRUE(again.exited_with(0)) << again.describe();
  // The tombstone count names the subnets covered, not new entries: it says 2 again while the
  // roster still holds only two. The registry count falls to 0 because the first prune already
  // removed those rows.
  EXPECT_EQ(again.err, "PRUNED:d1aaaaaa\u2026 (2 roster tombstone(s) [lab, ops], 0 registry row(s))" + note);
  EXPECT_EQ(roster().tombstones.size(), 2u);
}

TEST_F(SubnetFiles, RevokeSchedulesOneRotationPerSubnetOrRotatesAtOnce) {
  hold({"lab", "ops"});
  const std::string me = own_id();
  member("lab", me, "me");
  member("lab", x, "Desk");
  member("ops", x, "Desk");
  member("lab", y, "desktop");
  proto::SubnetRegistry lab;
  lab.by_id["alpha"] = {row_on(x)};
  snapshot("lab", lab);

  // Each target that cannot be used gets its own line, in the order given. The closing line and
  // exit status 1 appear because none was left to revoke.
  auto own = kyt.run({"subnet", "revoke", "me", "zz"});
  EXPECT_TRUE(own.exited_with(1)) << own.describe();
  EXPECT_EQ(own.err,
            "OWN_IDENTITY:me \u2014 revoke removes OTHER nodes; use `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt "
            "subnet leave` to exit a subnet\n"
            "NO_MATCH:zz \u2014 no member identity matches (hex, prefix, or label)\n"
            "NOTHING_REVOKED \u2014 no target resolved to a member identity\n");

  // Whole seconds, rounded down, so this is never later than the moment the binary reads its clock
  // and the lower bound on the deadline holds.
  const std::uint64_t before_ms = testing::unix_secs_now() * 1000;
  // The label and the id name the same node, which must count as one revocation and appear once
  // among the revokees.
  auto first = kyt.run({"subnet", "revoke", "desk", x});
  ASSERT_TRUE(first.exited_with(0)) << first.describe();
  EXPECT_EQ(first.err,
            "REVOKED:1 node(s); seed rotation scheduled for [lab, ops] within ~1h (revokes in the window coalesce to "
            "one bump). Until the seed rotates, anyone who holds it (the revoked nodes included) can make a current "
            "code: members refuse to pair the revoked nodes again until then, but not a new node made with it, so "
            "revoke a machine that is not trusted with --force-rotate-seed (rotates now). Benign offliners auto-heal "
            "across the rotation.\n");
  auto pending = store::RotationPending::load_from(identity() / "rotation-pending.json");
  ASSERT_EQ(pending.subnets.size(), 2u);
  const std::uint64_t deadline = pending.subnets.at("lab").deadline_ms;
  // The window is one hour, 3,600,000 ms. The minute allowed on top covers the rounding of
  // before_ms and the time the command takes.
  EXPECT_GE(deadline, before_ms + 3'600'000);
  EXPECT_LE(deadline, before_ms + 3'600'000 + 60'000);
  EXPECT_EQ(pending.subnets.at("ops").revokees, std::vector<std::string>{x});
  EXPECT_TRUE(snapshot_of("lab").by_id.empty());
  EXPECT_TRUE(roster().is_tombstoned("lab", x) && roster().is_tombstoned("ops", x));
  // Each removal notes the seed it was made on (epoch 1): pairing refuses x
  // until that seed has rotated.
  EXPECT_TRUE(roster().removed_on_seed("lab", x, 1) && !roster().removed_on_seed("lab", x, 2));

  // Revoked again: said so, nothing changes, nothing more is scheduled.
  const std::string roster_before = testing::read_file(identity() / "roster.json");
  // Both files are kept as text, because a repeated revoke must neither touch the roster nor move
  // the deadline.
  const std::string pending_before = testing::read_file(identity() / "rotation-pending.json");
  auto again = kyt.run({"subnet", "revoke", "desk"});
  ASSERT_TRUE(again.exited_with(0)) << again.describe();
  EXPECT_TRUE(again.err.starts_with("ALREADY_REVOKED:" + x.substr(0, 4))) << again.err;
  EXPECT_TRUE(again.err.ends_with(" \u2014 already removed from [lab, ops]; nothing changed, no seed rotated\n"))
      << again.err;
  EXPECT_EQ(again.err.find("REVOKED:1"), std::string::npos) << again.err;
  EXPECT_EQ(testing::read_file(identity() / "roster.json"), roster_before);
  EXPECT_EQ(testing::read_file(identity() / "rotation-pending.json"), pending_before);

  // y is a member of lab only, where a rotation is already waiting. It joins that entry after x,
  // and the deadline set by the first revoke stays.
  auto second = kyt.run({"subnet", "revoke", "DESKTOP"});
  ASSERT_TRUE(second.exited_with(0)) << second.describe();
  pending = store::RotationPending::load_from(identity() / "rotation-pending.json");
  EXPECT_EQ(pending.subnets.at("lab").deadline_ms, deadline) << "the window is never extended";
  EXPECT_EQ(pending.subnets.at("lab").revokees, (std::vector<std::string>{x, y}));

  // The seed is copied out within this statement, because the loaded store is a temporary that is
  // gone at its end. The rotated record below is copied for the same reason.
  const std::string old_seed = store::SubnetStore::load_from(identity() / "subnet.json").find("lab")->seed_hex;
  // y is already revoked here, yet the command acts and does not answer ALREADY_REVOKED: its
  // removal was made on epoch 1 and lab is still on that seed. The same command is refused further
  // down, once the epoch is 2.
  auto forced = kyt.run({"subnet", "revoke", y, "--force-rotate-seed"});
  ASSERT_TRUE(forced.exited_with(0)) << forced.describe();
  EXPECT_EQ(forced.err,
            "REVOKED:1 node(s); seed rotated NOW for [lab]. Revoked nodes are locked out and must re-pair; benign "
            "offliners that missed this rotation must re-pair too (forced rotation skips the re-seed grace).\n");
  const auto rotated = *store::SubnetStore::load_from(identity() / "subnet.json").find("lab");
  EXPECT_EQ(rotated.epoch, 2u);
  // The rotation keeps the replaced seed in the record as the previous one.
  EXPECT_EQ(rotated.prev_seed_hex, std::optional<std::string>(old_seed));
  pending = store::RotationPending::load_from(identity() / "rotation-pending.json");
  EXPECT_FALSE(pending.subnets.contains("lab")) << "the pending rotation is cancelled";
  // y was never in ops, so the rotation waiting there for x is left alone.
  EXPECT_TRUE(pending.subnets.contains("ops"));

  // Forced again once the seed rotated past the removal: no second rotation.
  auto forced_again = kyt.run({"subnet", "revoke", y, "--force-rotate-seed"});
  ASSERT_TRUE(forced_again.exited_with(0)) << forced_again.describe();
  EXPECT_TRUE(forced_again.err.starts_with("ALREADY_REVOKED:")) << forced_again.err;
  EXPECT_TRUE(forced_again.err.ends_with(" \u2014 already removed from [lab]; nothing changed, no seed rotated\n"))
      << forced_again.err;
  EXPECT_EQ(store::SubnetStore::load_from(identity() / "subnet.json").find("lab")->epoch, 2u);
}

// Two separate settings are followed here: the current mark in attachment.json, which each command
// changes, and the startup default in daemon.json, which only --save changes.
TEST_F(SubnetFiles, DetachAndAttachWithTheStartupDefault) {
  hold({"lab"});
  auto missing = kyt.run({"subnet", "detach", "Lab"});
  EXPECT_TRUE(missing.exited_with(2)) << missing.describe();
  EXPECT_EQ(missing.err, "NO_SUCH_SUBNET:Lab\n");

  auto d1 = kyt.run({"subnet", "detach", "lab"});
  EXPECT_TRUE(d1.exited_with(0)) << d1.describe();
  EXPECT_EQ(d1.err, "DETACHED:lab (takes effect within one pump cadence)\n");
  auto d2 = kyt.run({"subnet", "detach", "lab", "--save"});
  EXPECT_TRUE(d2.exited_with(0)) << d2.describe();
  // Nothing is left to detach, but the default is still saved and the exit status is 0, so --save
  // works whatever the current state is.
  EXPECT_EQ(d2.err, "NO_EDGE:lab (already detached)\nSAVED:lab startup default = detached\n");

  // lab is listed twice on purpose: attaching with --save must remove both entries and keep x,
  // which is not a subnet held here.
  std::ofstream(kyt.kyt_home() / "daemon.json") << R"({"detached_subnets": ["lab", "x", "lab"]})";
  auto a1 = kyt.run({"subnet", "attach", "lab", "--save"});
  EXPECT_TRUE(a1.exited_with(0)) << a1.describe();
  EXPECT_EQ(a1.err, "ATTACHED:lab (takes effect within one pump cadence)\nSAVED:lab startup default = attached\n");
  EXPECT_EQ(store::load_daemon_config_from(kyt.kyt_home() / "daemon.json").detached_subnets,
            std::vector<std::string>{"x"});
  EXPECT_TRUE(store::AttachmentStore::load_from(identity() / "attachment.json").detached.empty());

  std::ofstream(kyt.kyt_home() / "daemon.json") << R"({"detached_subnets": ["lab", "x"]})";
  ASSERT_TRUE(kyt.run({"subnet", "detach", "lab", "--save"}).exited_with(0));
  // lab moves from the front to the end, so saving takes out the old entry before it appends the
  // new one, and the list never gains a duplicate.
  EXPECT_EQ(store::load_daemon_config_from(kyt.kyt_home() / "daemon.json").detached_subnets,
            (std::vector<std::string>{"x", "lab"}));
}

// Ends the text report whenever no daemon runs. The JSON report carries the same fact as
// daemon_running and leaves this text out.
const std::string kDaemonDown =
    "warning: the kyt-core daemon is NOT running on this node \u2014 these rows are last-known gossip, not live "
    "reachability; start it with kyt daemon start.\n";

TEST_F(SubnetFiles, StatusWithoutSubnetsOrDaemon) {
  // The bare command, with no word after `subnet`, prints the status report.
  auto bare = kyt.run({"subnet"});
  ASSERT_TRUE(bare.exited_with(0)) << bare.describe();
  EXPECT_EQ(
      bare.out,
      "No subnets registered \u2014 this node is standalone.\n"
      "The daemon is NOT running \u2014 nothing is served until something starts it (kyt daemon start, kyt "
      "endpoint run, kyt api …, kyt subnet create or kyt subnet join).\n\n"
      "hint: sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet create <name> mints a new subnet on this machine\n"
      "hint: sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet join <name> --code <code> pairs this machine into "
      "one\n"
      "hint: sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet show-code [name] shows a subnet's joining code\n" +
          kDaemonDown);
  auto json = kyt.run({"--json", "subnet", "status"});
  ASSERT_TRUE(json.exited_with(0)) << json.describe();
  EXPECT_EQ(json.out, "{\n  \"daemon_running\": false,\n  \"subnets\": []\n}\n");
  // Asking for a subnet by name when it is not held is an error, although the same empty state is
  // a normal answer when no name is given.
  auto missing = kyt.run({"subnet", "status", "lab"});
  EXPECT_TRUE(missing.exited_with(2)) << missing.describe();
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "NO_SUCH_SUBNET:lab\n");
}

TEST_F(SubnetFiles, StatusCountsAndNodeRowsFromTheFiles) {
  hold({"lab", "operations"});
  const std::string me = own_id();
  const std::string gone = std::string(64, 'e');
  // Three members are added and this node is not, yet lab counts 4 nodes and operations 1: this
  // node counts in each subnet it holds even without a roster row.
  member("lab", gone, "Shelf");
  member("lab", x, "twin");
  member("lab", y, "twin");
  proto::SubnetRegistry lab;
  // Of the three endpoints, a is active on this node, b is suspended on x and c is offline. A
  // suspended endpoint still counts as listed and an offline one does not, which gives the 2 in
  // the summary.
  lab.by_id["a"] = {row_on(me), row_on(gone, proto::InstanceStatus::Offline)};
  lab.by_id["b"] = {row_on(x, proto::InstanceStatus::Suspended)};
  lab.by_id["c"] = {row_on(x, proto::InstanceStatus::Offline)};
  snapshot("lab", lab);
  // x and y were heard just now: online without a probe.
  const std::uint64_t now = testing::unix_secs_now() * 1000;
  // Maps a node id to the time it was last heard, in milliseconds. The doubled braces are how fmt
  // writes a literal brace. The node called Shelf gets no entry and is reported offline.
  std::ofstream(identity() / "registry" / "heard.meta") << fmt::format(R"({{"{}": {}, "{}": {}}})", x, now, y, now);

  // Endpoints count once listed (not offline) somewhere: c is not, as
  // the node rows below count it.
  auto summary = kyt.run({"subnet", "status"});
  ASSERT_TRUE(summary.exited_with(0)) << summary.describe();
  EXPECT_EQ(summary.out,
            "SUBNET      NODES  ENDPOINTS\n"
            "lab         4      2\n"
            "operations  1      0\n" +
                kDaemonDown);

  auto nodes = kyt.run({"subnet", "status", "--nodes"}, {{"COMPUTERNAME", "home-pc"}});
  ASSERT_TRUE(nodes.exited_with(0)) << nodes.describe();
  EXPECT_EQ(nodes.err, "") << "nothing needed probing";
  // Rows in node-id order: d1…, d2…, e…, then this node wherever it sorts.
  std::vector<std::pair<std::string, std::string>> rows = {
      {x, "  twin (d1aaaaaa\u2026)  online   [0/1]"},
      {y, "  twin (d2bbbbbb\u2026)  online   [0/0]"},
      {gone, "  Shelf             offline  [0/0]"},
      {me, "  home-pc (here)    online   [1/1]"},
  };
  // This node's key is new on each run, so its place among the fixed ids is not known beforehand.
  // Sorting the pairs by id puts the expected lines in the order the binary prints.
  std::sort(rows.begin(), rows.end());
  std::string expected = "SUBNET lab\n  NODE              STATUS   ENDPOINTS\n";
  for (const auto& [id, line] : rows) expected += line + "\n";
  // Column widths are worked out per subnet: the 14 characters of the only row set the NODE column
  // here, against 16 for the twin rows in lab.
  expected += "SUBNET operations\n  NODE            STATUS   ENDPOINTS\n  home-pc (here)  online   [0/0]\n" + kDaemonDown;
  EXPECT_EQ(nodes.out, expected);

  auto json = kyt.run({"--json", "subnet", "status", "lab", "--nodes"});
  ASSERT_TRUE(json.exited_with(0)) << json.describe();
  EXPECT_NE(json.out.find("\"node_count\": 4,\n      \"endpoint_count\": 2,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"label\": \"Shelf\",\n          \"active\": 0,\n          \"total\": 0,\n          "
                          "\"online\": false"),
            std::string::npos)
      << json.out;
}

// 17 nodes nobody has heard from: one batch of 16 probes and one of 1, each
// answering no within its ceiling (the probes start the daemon).
TEST(SubnetStatusProbes, SeventeenSilentNodesAreProbedInTwoBatches) {
  testing::DaemonHome home("alpha");
  store::SubnetStore s;
  ASSERT_TRUE(s.create("lab"));
  home.hold(s);
  ASSERT_TRUE(store::RosterStore::update_at(home.identity() / "roster.json", [](store::RosterStore& r) {
    // The ids are the numbers 1 to 17 as 64 hex digits padded with zeros, so they are distinct,
    // and 17 is one more than a batch holds. No registry row or heard time is written for them.
    for (int i = 0; i < 17; ++i) r.upsert_member("lab", fmt::format("{:064x}", i + 1), "", "", std::nullopt, "1", 0);
    return true;
  }));
  auto r = home.run({"subnet", "status", "--nodes"});
  home.started = true;
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // The daemon's launch (by the first probe, once) may add its own lines.
  EXPECT_TRUE(r.err.starts_with("Checking remote nodes\u2026\nProbing 17 nodes in batches of 16 \u2014 wait may be a "
                                "small multiple of the probe ceiling.\n"))
      << r.err;
  // Two lines are the fixed text checked above, which leaves room for two more from a single
  // launch. A launch for each probe would go over that.
  EXPECT_LE(testing::lines_of(r.err).size(), 4u) << "one launch at most: " << r.err;
  std::size_t offline = 0;
  // Each line adds 1 or 0. The spaces around the word keep it from matching inside a longer one,
  // and this node's own row is not offline, so the total is exactly the silent nodes.
  for (const auto& line : testing::lines_of(r.out)) offline += line.find(" offline ") != std::string::npos;
  EXPECT_EQ(offline, 17u) << r.out;
}

// The running brain holds the snapshots in memory: after `subnet leave` its
// next write (here for a new perch) must not bring the left subnet back.
TEST(SubnetLeaveWithDaemon, TheBrainNeverWritesTheLeftSubnetAgain) {
  testing::DaemonHome home("alpha");
  store::SubnetStore s;
  // A second subnet that stays is needed, so that the brain still has a snapshot to write after
  // lab is gone.
  ASSERT_TRUE(s.create("home"));
  ASSERT_TRUE(s.create("lab"));
  home.hold(s);
  proto::SubnetRegistry lab;
  lab.by_id["far"] = {row_on(std::string(64, 'e'))};
  // Written before the daemon starts, so that the brain has lab's rows to load. Written later, it
  // would not show whether rows held in memory come back.
  home.write_snapshot("lab", lab);
  // A fatal assertion inside start() returns from that function only. This wrapper stops the test
  // as well, which would otherwise go on without a daemon.
  ASSERT_NO_FATAL_FAILURE(home.start());
  auto left = home.run({"subnet", "leave", "lab"});
  ASSERT_TRUE(left.exited_with(0)) << left.describe();
  ASSERT_FALSE(fs::exists(home.registry_dir() / "lab.json"));
  ASSERT_TRUE(home.run({"ready", "bob", "--once"}).exited_with(0));
  // Waiting for bob to show up in home.json proves that the brain has written since the leave.
  // Checking for lab.json without this wait could pass just because no write had happened yet.
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file(home.registry_dir() / "home.json").find("\"bob\"") != std::string::npos;
  })) << home.log();
  EXPECT_FALSE(fs::exists(home.registry_dir() / "lab.json"));
}

}  // namespace
}  // namespace kyt

namespace kyt {
namespace {

// A node this machine holds a tombstone for, whose rows the snapshot still
// carries (the tombstone came in after them): it is counted, listed and
// shown nowhere, neither are its endpoints.
TEST_F(SubnetFiles, ARemovedNodeAndItsEndpointsAreListedNowhere) {
  hold({"lab"});
  const std::string me = own_id();
  member("lab", x, "Desk");
  member("lab", y, "desktop");
  // The tombstone is added while y's member row, registry row and label all stay in place, so each
  // view has to filter y out by itself.
  ASSERT_TRUE(store::RosterStore::update_at(identity() / "roster.json", [&](store::RosterStore& r) {
    r.add_tombstone("lab", y, "1");
    return true;
  }));
  proto::SubnetRegistry lab;
  lab.by_id["kept-ep"] = {row_on(x)};
  lab.by_id["gone-ep"] = {row_on(y)};
  // The snapshot carries the label too, a second place from which the name could reach the listing
  // although the roster marks the node as removed.
  lab.node_labels[y] = proto::NodeLabel{"desktop", 1};
  snapshot("lab", lab);
  const std::uint64_t now = testing::unix_secs_now() * 1000;
  // y was heard a moment ago just like x, so a recent sign of life must not bring a removed node
  // back into the listing.
  std::ofstream(identity() / "registry" / "heard.meta") << fmt::format(R"({{"{}": {}, "{}": {}}})", x, now, y, now);

  auto summary = kyt.run({"subnet", "status"});
  ASSERT_TRUE(summary.exited_with(0)) << summary.describe();
  // The 2 nodes are this one and Desk, and the 1 endpoint is kept-ep.
  EXPECT_TRUE(summary.out.starts_with("SUBNET  NODES  ENDPOINTS\nlab     2      1\n")) << summary.out;

  auto nodes = kyt.run({"subnet", "status", "--nodes"}, {{"COMPUTERNAME", "home-pc"}});
  ASSERT_TRUE(nodes.exited_with(0)) << nodes.describe();
  EXPECT_NE(nodes.out.find("  Desk "), std::string::npos) << nodes.out;
  EXPECT_EQ(nodes.out.find("desktop"), std::string::npos) << nodes.out;
  EXPECT_EQ(nodes.out.find("d2bbbbbb"), std::string::npos) << nodes.out;

  // The text and JSON forms are both checked, as each must leave out the endpoint whose only row
  // is on the removed node.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"endpoint", "list"}, std::vector<std::string>{"--json", "endpoint", "list"}}) {
    auto listed = kyt.run(args);
    ASSERT_TRUE(listed.exited_with(0)) << listed.describe();
    EXPECT_NE(listed.out.find("kept-ep"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("gone-ep"), std::string::npos) << listed.out;
  }
}

// On a node its subnet's members removed, a revoke reaches no member and a
// joining code admits no one: both say REMOVED and change nothing. Whoami
// answers from this machine alone and says nothing of the removal; the
// listing says it.
TEST_F(SubnetFiles, ARemovedNodesRevokeAndCodeSayRemovedAndWhoamiAnswers) {
  hold({"lab"});
  const std::string me = own_id();
  member("lab", me, "me");
  member("lab", x, "Desk");
  ASSERT_TRUE(store::RosterStore::update_at(identity() / "roster.json", [&](store::RosterStore& r) {
    // The tombstone names this node itself. That is how the machine knows it was removed while it
    // still holds the subnet and its seed.
    r.add_tombstone("lab", me, "1");
    return true;
  }));
  const std::string removed =
      "REMOVED:lab \u2014 this node was removed from the subnet by its members; leave it (sudo "
      "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet leave lab) and "
      "pair again to rejoin\n";
  // A copy of the whole record, compared again after the commands, so a changed seed or epoch
  // would show.
  const store::SubnetRecord before = *store::SubnetStore::load_from(identity() / "subnet.json").find("lab");
  // The revokes name a member that does exist, once by id and once by label with a forced
  // rotation, so the answer must come from this node's own removal and not from a failed search.
  // The last `show-code` gives no name and falls back to the only subnet held.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"subnet", "revoke", x}, std::vector<std::string>{"subnet", "revoke", "desk", "--force-rotate-seed"},
        std::vector<std::string>{"subnet", "show-code", "lab"}, std::vector<std::string>{"subnet", "show-code"}}) {
    SCOPED_TRACE(args.back());
    auto r = kyt.run(args);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, removed);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(roster().is_tombstoned("lab", x));
  EXPECT_EQ(*store::SubnetStore::load_from(identity() / "subnet.json").find("lab"), before);
  EXPECT_FALSE(fs::exists(identity() / "rotation-pending.json"));

  auto whoami = kyt.run({"whoami"});
  EXPECT_TRUE(whoami.exited_with(0)) << whoami.describe();
  EXPECT_EQ(whoami.err.find("REMOVED:"), std::string::npos) << whoami.describe();
  auto listed = kyt.run({"endpoint", "list"});
  // The listing fails with exit status 1 and gives the removal text on stderr, where `whoami`
  // exits 0 without it.
  EXPECT_TRUE(listed.exited_with(1)) << listed.describe();
  EXPECT_NE(listed.err.find(removed), std::string::npos) << listed.describe();
}

// A node labelled "D" beside nodes whose ids start with "d": the label is
// meant, not the prefix.
TEST_F(SubnetFiles, RevokeTakesAnExactLabelOverAnIdPrefix) {
  hold({"lab"});
  // This id starts with e, so D can reach the node by its label only. As an id prefix, read
  // without regard to case, D would fit both x and y and be ambiguous.
  const std::string dee = "e5" + std::string(62, 'c');
  member("lab", x, "Desk");
  member("lab", y, "desktop");
  member("lab", dee, "D");
  auto r = kyt.run({"subnet", "revoke", "D"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.err.starts_with("REVOKED:1 node(s)")) << r.err;
  EXPECT_TRUE(roster().is_tombstoned("lab", dee));
  EXPECT_FALSE(roster().is_tombstoned("lab", x));
  EXPECT_FALSE(roster().is_tombstoned("lab", y));
}

}  // namespace
}  // namespace kyt
