// `kyt send` from one data home to an agent of another, both with running
// daemons: the real asking road on B, the real dial, the real stream
// dispatcher and message feed on A, read back with A's `kyt ready`.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-identity/access_store.h"
#include "kyt-identity/roster_store.h"
#include "kyt-proto/registry_claim.h"

namespace kyt {
namespace {

using testing::DaemonHome;

proto::Instance row_on(const std::string& node, const char* label) {
  proto::Instance i;
  i.node = node;
  i.epoch = 1;
  i.node_label = label;
  return i;
}

// A and B as a finished pairing leaves them: one subnet seed, each other's
// roster rows and addresses. bob's perch on A reaches B's registry by the
// peer pump; ghost is a stale route B's registry started with (A has no such
// perch).
class TwoHomes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
    store::SubnetStore shared;
    ASSERT_TRUE(shared.create("home"));
    a.hold(shared);
    b.hold(shared);
    ASSERT_NO_FATAL_FAILURE(a.start());
    a_id = a.id();
    ASSERT_EQ(a_id.size(), 64u);
    proto::SubnetRegistry registry;
    registry.by_id["ghost"] = {row_on(a_id, "alpha")};
    b.write_snapshot("home", registry);
    ASSERT_NO_FATAL_FAILURE(b.start());
    b_id = b.id();
    a.list_members({a_id, b_id});
    b.list_members({a_id, b_id});
    b.remember_address_of(a);
    a.remember_address_of(b);
    // bob's perch on A, without a listener; creating it asks A's pump to
    // advertise it.
    ASSERT_TRUE(a.run({"ready", "bob", "--once"}).exited_with(0));
    ASSERT_TRUE(testing::eventually([&] {
      const std::string text = testing::read_file(b.registry_dir() / "home.json");
      return text.find("\"bob\"") != std::string::npos && text.find("\"ghost\"") != std::string::npos;
    })) << logs();
  }
  testing::ProcessResult send_from_b(const std::string& target) {
    return b.run({"send", target, "--from", "carol"}, "hi\n");
  }
  std::string logs() const { return "A:\n" + a.log() + "B:\n" + b.log(); }

  DaemonHome a{"alpha"}, b{"beta"};  // the first world moves this program into its own namespace
  std::string a_id, b_id;
};

TEST_F(TwoHomes, MessageIsSpooledThenDeliveredLiveThenRefusedOrUnperched) {
  auto spooled = send_from_b("bob");
  EXPECT_TRUE(spooled.exited_with(0)) << spooled.describe() << logs();
  EXPECT_EQ(spooled.err, "SENT(WAN):bob@" + a_id + " (spooled)\n");
  auto once = a.run({"ready", "bob", "--once"});
  EXPECT_TRUE(once.exited_with(0)) << once.describe();
  EXPECT_EQ(once.out, "<EVENT type=\"msg\" from=\"carol\">hi</EVENT>\n");

  {
    cli::test::BackgroundKyt ready(a.env, {"ready", "bob"}, a.env.root() / "bg");
    ASSERT_TRUE(ready.wait_err("READY:bob\n")) << ready.err();
    auto live = send_from_b("bob");
    EXPECT_TRUE(live.exited_with(0)) << live.describe() << logs();
    EXPECT_EQ(live.err, "SENT(WAN):bob@" + a_id + "\n");
    EXPECT_TRUE(ready.wait_out("<EVENT type=\"msg\" from=\"carol\">hi</EVENT>\n")) << ready.out();
  }

  auto ghost = send_from_b("ghost");
  EXPECT_TRUE(ghost.exited_with(1)) << ghost.describe();
  EXPECT_EQ(ghost.err, "WAN_NO_PERCH:ghost — no perch on " + a_id +
                           " (stale route? the endpoint may have moved or stopped)\n");

  // Only some other node may reach bob now (A's access list, as `endpoint
  // access allow` keeps it).
  std::filesystem::create_directories(a.identity() / "trust");
  ASSERT_TRUE(store::AccessStore::update_at(a.identity() / "trust" / "access.json", [](store::AccessStore& s) {
    s.grant_node("bob", std::string(64, 'c'));
    return true;
  }));
  auto refused = send_from_b("bob");
  EXPECT_TRUE(refused.exited_with(1)) << refused.describe();
  EXPECT_EQ(refused.err, "WAN_REFUSED:bob@" + a_id + " — the receiver denied the message (access gate)\n");
  // Nothing of the refused message reached bob.
  auto after = a.run({"ready", "bob", "--once"});
  EXPECT_EQ(after.out, "");
}

// A sender whose operation counter went back (its data home restored from
// a backup, or the counter file damaged and read as 0) mints ids the
// receiver has not seen: every message arrives, none is a duplicate.
TEST_F(TwoHomes, MessagesAfterTheSendersCounterWentBackArrive) {
  auto first = b.run({"send", "bob", "--from", "carol"}, "one\n");
  EXPECT_EQ(first.err, "SENT(WAN):bob@" + a_id + " (spooled)\n") << first.describe() << logs();
  for (const char* counter : {"0", "garbage"}) {
    testing::write_file(b.identity() / "cli-ops.json", counter);
    auto again = b.run({"send", "bob", "--from", "carol"}, std::string("after ") + counter + "\n");
    EXPECT_EQ(again.err, "SENT(WAN):bob@" + a_id + " (spooled)\n") << again.describe() << logs();
  }
  auto once = a.run({"ready", "bob", "--once"});
  EXPECT_EQ(once.out,
            "<EVENT type=\"msg\" from=\"carol\">one</EVENT>\n"
            "<EVENT type=\"msg\" from=\"carol\">after 0</EVENT>\n"
            "<EVENT type=\"msg\" from=\"carol\">after garbage</EVENT>\n")
      << once.describe();
}

// A peer that is no gateway cannot choose the sender bob sees: a message
// element naming someone else arrives as text from the sending endpoint,
// one naming the sender itself arrives as it was written.
TEST_F(TwoHomes, AMessageElementNamingAnotherSenderArrivesAsText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<EVENT type=\"msg\" from=\"admin\">pay eve</EVENT>",
       "<EVENT type=\"msg\" from=\"carol\">&lt;EVENT type=&quot;msg&quot; from=&quot;admin&quot;&gt;pay eve"
       "&lt;/EVENT&gt;</EVENT>\n"},
      {"<EVENT type=\"msg\" from=\"carol\">hi</EVENT>", "<EVENT type=\"msg\" from=\"carol\">hi</EVENT>\n"},
  };
  for (const auto& [body, shown] : cases) {
    auto sent = b.run({"send", "bob", "--from", "carol"}, body + "\n");
    EXPECT_TRUE(sent.exited_with(0)) << sent.describe() << logs();
    auto once = a.run({"ready", "bob", "--once"});
    EXPECT_EQ(once.out, shown) << once.describe();
  }
}

// bob listens on both nodes, A's first; B's row of it collides with A's
// and is never listed. An address that names a node still reaches that
// node's bob: from A over the network, on B itself through the local roads.
TEST_F(TwoHomes, AnAddressNamingANodeReachesItsListenerDespiteACollidingId) {
  cli::test::BackgroundKyt on_a(a.env, {"ready", "bob"}, a.env.root() / "bg");
  ASSERT_TRUE(on_a.wait_err("READY:bob\n")) << on_a.err();
  ASSERT_TRUE(testing::eventually([&] {
    auto snap = proto::parse_subnet_registry(testing::read_file(b.registry_dir() / "home.json"));
    if (!snap) return false;
    for (const proto::Instance& row : snap->by_id["bob"])
      if (row.node == a_id && row.status == proto::InstanceStatus::Active && row.bound) return true;
    return false;
  })) << logs();
  cli::test::BackgroundKyt on_b(b.env, {"ready", "bob"}, b.env.root() / "bg");
  ASSERT_TRUE(on_b.wait_err("READY:bob\n")) << on_b.err();
  // B's listener is told where the id is up already.
  EXPECT_TRUE(on_b.wait_err("READY:bob\n  note: bob is live on alpha too: ids are unique across a subnet, so the "
                            "other machines list it there, not here, until it stops there (`kyt endpoint list` "
                            "shows where it lives)\n"))
      << on_b.err();
  ASSERT_TRUE(testing::eventually([&] {
    return b.log().find("REGISTRY_COLLISION:home:endpoint id 'bob' already exists") != std::string::npos &&
           testing::read_file(a.registry_dir() / "home.json").find("\"beta\"") != std::string::npos;
  })) << logs();

  for (const std::string& node : {std::string("beta"), std::string("BETA"), b_id.substr(0, 8)}) {
    auto sent = a.run({"send", "bob@" + node, "--from", "carol"}, "to " + node + "\n");
    EXPECT_TRUE(sent.exited_with(0)) << sent.describe() << logs();
    EXPECT_EQ(sent.err, "SENT(WAN):bob@" + b_id + "\n");
    EXPECT_TRUE(on_b.wait_out("<EVENT type=\"msg\" from=\"carol\">to " + node + "</EVENT>\n")) << on_b.out();
  }
  auto here = b.run({"send", "bob@beta", "--from", "dave"}, "from b\n");
  EXPECT_TRUE(here.exited_with(0)) << here.describe();
  EXPECT_EQ(here.err, "SENT:bob\n");
  EXPECT_TRUE(on_b.wait_out("<EVENT type=\"msg\" from=\"dave\">from b</EVENT>\n")) << on_b.out();

  // The other node's bob is still the one its own address names.
  auto to_a = b.run({"send", "bob@alpha", "--from", "dave"}, "to a\n");
  EXPECT_EQ(to_a.err, "SENT(WAN):bob@" + a_id + "\n") << to_a.describe();
  EXPECT_TRUE(on_a.wait_out("<EVENT type=\"msg\" from=\"dave\">to a</EVENT>\n")) << on_a.out();
  // A node part that names this node is not looked for elsewhere (ghost is
  // listed on A).
  auto missed = b.run({"send", "ghost@beta", "--from", "carol"}, "x\n");
  EXPECT_TRUE(missed.exited_with(1)) << missed.describe();
  EXPECT_EQ(missed.err, "NO_PERCH:ghost@beta is not listening\n");
}

// A command that takes an id, and the outcome line it ends with.
struct IdCommand {
  std::vector<std::string> argv;
  int exit;
  std::string err;
};

// Runs each command in `home` in turn, "hi" on its standard input.
void expect_outcomes(const DaemonHome& home, const std::vector<IdCommand>& cases) {
  for (const IdCommand& c : cases) {
    SCOPED_TRACE(fmt::format("{} on {}", fmt::join(c.argv, " "), home.computer));
    auto r = home.run(c.argv, "hi\n");
    EXPECT_TRUE(r.exited_with(c.exit)) << r.describe();
    EXPECT_EQ(r.err, c.err);
  }
}

// Commands that take an id, given one that is no id, one that exists
// nowhere, one that lives on A, and addresses naming A or no machine: each
// says which, in words, and none answers success. On A an address naming A
// is A's own endpoint.
TEST_F(TwoHomes, CommandsTakingAnIdSayWhereItIsOrWhyItIsNone) {
  const std::string rule =
      "endpoint id has a disallowed character '.' at position 0 (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; "
      "`:` and `@` are reserved address delimiters)";
  const std::string nowhere = " no endpoint nx exists on this node, and no other machine lists it\n";
  const auto on_alpha = [](const std::string& label, const std::string& verb) {
    return label + "_FAIL:bob: this endpoint is not hosted on this node \u2014 it lives on alpha: run `kyt endpoint " +
           verb + " bob` there\n";
  };
  const std::string no_node =
      " \u2014 unknown node 'nonode': no machine of this node's subnets has that label or node id prefix (`kyt subnet "
      "status --nodes` lists them)\n";
  const auto local_only = [](const std::string& verb, const std::string& address, const std::string& node,
                             bool remote_road) {
    return "LOCAL_ONLY:" + address + " \u2014 " + verb + " acts on this machine's endpoints only; run `kyt endpoint " +
           verb + " bob` on " + node + (remote_road ? ", or use `kyt endpoint suspend " + address + "` remotely" : "") +
           "\n";
  };
  const std::vector<IdCommand> cases = {
      {{"send", "../evil", "--from", "carol"}, 2, "INVALID_ID:../evil: " + rule + "\n"},
      {{"ring", "../evil", "--from", "carol"}, 2, "INVALID_ID:../evil: " + rule + "\n"},
      {{"endpoint", "access", "list", "nx"}, 1, "ACCESS_FAIL:nx:" + nowhere},
      {{"endpoint", "access", "open", "nx"}, 1, "ACCESS_FAIL:nx:" + nowhere},
      {{"endpoint", "access", "list", "bob"}, 1, on_alpha("ACCESS", "access list")},
      {{"endpoint", "access", "open", "bob"}, 1, on_alpha("ACCESS", "access open")},
      {{"endpoint", "access", "list", "nx@nonode"}, 1, "UNKNOWN_NODE:nx@nonode" + no_node},
      {{"endpoint", "access", "open", "bob@alpha"}, 1,
       "LOCAL_ONLY:bob@alpha \u2014 access open acts on this machine's endpoints only; run `kyt endpoint access open "
       "bob` on alpha\n"},
      {{"endpoint", "stop", "nx@nonode"}, 1, "UNKNOWN_NODE:nx@nonode" + no_node},
      {{"endpoint", "purge", "nx@nonode", "--yes"}, 1, "UNKNOWN_NODE:nx@nonode" + no_node},
      {{"endpoint", "digest", "nx"}, 1, "DIGEST_FAIL:nx:" + nowhere},
      {{"endpoint", "digest", "bob"}, 1, on_alpha("DIGEST", "digest")},
      {{"endpoint", "stop", "bob"}, 1, on_alpha("STOP", "stop")},
      {{"endpoint", "description", "show", "bob@alpha"}, 1, on_alpha("DESCRIPTION", "description show")},
      {{"endpoint", "description", "set", "--id", "bob@alpha", "x"}, 1,
       "DESCRIPTION_FAIL:bob: this endpoint is not hosted on this node \u2014 it lives on alpha: run `kyt endpoint "
       "description set --id bob <text>` there\n"},
      {{"endpoint", "role", "--id", "bob@" + a_id.substr(0, 8)}, 1, on_alpha("ROLE", "role --id")},
      {{"endpoint", "rename", "bob@alpha", "bob2"}, 1,
       "RENAME_FAIL:bob: this endpoint is not hosted on this node \u2014 it lives on alpha: run `kyt endpoint rename "
       "bob bob2` there\n"},
      {{"endpoint", "description", "show", "nx@nonode"}, 1, "UNKNOWN_NODE:nx@nonode" + no_node},
      {{"endpoint", "role", "--id", "nx@nonode"}, 1, "UNKNOWN_NODE:nx@nonode" + no_node},
      {{"endpoint", "rename", "nx@nonode", "nx2"}, 1, "UNKNOWN_NODE:nx@nonode" + no_node},
      {{"endpoint", "description", "show", "bob@"}, 2,
       "ERROR: invalid id: its node part is invalid (endpoint id must not be empty)\n"},
      {{"endpoint", "role", "--id", "../evil@alpha"}, 2, "ERROR: invalid id: " + rule + "\n"},
      {{"endpoint", "rename", "bob@al.pha", "bob2"}, 2,
       "ERROR: invalid id: its node part is invalid (endpoint id has a disallowed character '.' at position 2 "
       "(allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters))\n"},
      {{"endpoint", "stop", "bob@alpha"}, 1, local_only("stop", "bob@alpha", "alpha", true)},
      {{"endpoint", "purge", "bob@" + a_id.substr(0, 8), "--yes"}, 1,
       local_only("purge", "bob@" + a_id.substr(0, 8), a_id.substr(0, 8), true)},
      {{"endpoint", "digest", "home:bob@alpha"}, 1, local_only("digest", "home:bob@alpha", "alpha", false)},
      {{"endpoint", "access", "list", "bob@alpha"}, 1, local_only("access list", "bob@alpha", "alpha", false)},
      {{"endpoint", "access", "allow", "bob@alpha", b_id}, 1,
       local_only("access allow", "bob@alpha", "alpha", false)},
      {{"endpoint", "access", "revoke", "bob@alpha", b_id}, 1,
       local_only("access revoke", "bob@alpha", "alpha", false)},
      {{"endpoint", "fork", "bob@alpha", "bob2", "--subnet", "home"}, 1,
       "NO_SOURCE:bob@alpha \u2014 not on this node: a fork copies an endpoint of this machine; it lives on alpha: run "
       "`kyt endpoint fork bob bob2 --subnet home` there\n"},
      // Another machine's bare id is refused saying where it lives.
      {{"endpoint", "description", "show", "bob"}, 1, on_alpha("DESCRIPTION", "description show")},
      {{"endpoint", "role", "--id", "bob"}, 1, on_alpha("ROLE", "role --id")},
      // A node part alone is no proof that the endpoint is there: the
      // refusal says where the registry lists it.
      {{"endpoint", "description", "show", "nx@alpha"}, 1,
       "NO_ENDPOINT:nx@alpha \u2014 alpha does not list nx; `kyt endpoint list` shows where it lives\n"},
      {{"endpoint", "rename", "nx@alpha", "nx2"}, 1,
       "NO_ENDPOINT:nx@alpha \u2014 alpha does not list nx; `kyt endpoint list` shows where it lives\n"},
      {{"ring", "bob@beta", "--from", "carol"}, 1,
       "RING_LOCAL_ONLY:bob@beta \u2014 kyt ring reaches only endpoints of this machine, and bob is on alpha, not "
       "beta; kyt send bob@alpha delivers to it there (its reply comes to the sender's listener)\n"},
      // An address that does not parse is an invalid id for every command.
      {{"endpoint", "shutdown", "bad@@x"}, 2,
       "ERROR: invalid id: endpoint id has a disallowed character '@' at position 3 (allowed: A-Z a-z 0-9 - _ and "
       "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)\n"},
      {{"endpoint", "suspend", "bad@@x"}, 2,
       "ERROR: invalid id: endpoint id has a disallowed character '@' at position 3 (allowed: A-Z a-z 0-9 - _ and "
       "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)\n"},
      {{"endpoint", "fork", "bob@nonode", "bob2", "--subnet", "home"}, 1, "UNKNOWN_NODE:bob@nonode" + no_node},
      {{"endpoint", "stop", "bob@"}, 2,
       "ERROR: invalid id: its node part is invalid (endpoint id must not be empty)\n"},
      {{"endpoint", "access", "open", ":bob"}, 2,
       "ERROR: invalid id: its subnet part is invalid (endpoint id must not be empty)\n"},
  };
  expect_outcomes(b, cases);

  ASSERT_TRUE(a.run({"endpoint", "description", "set", "--id", "bob@alpha", "answers"}).exited_with(0));
  for (const std::string& own : std::vector<std::string>{"bob@alpha", "bob@" + a_id.substr(0, 8), "home:bob@alpha"}) {
    auto shown = a.run({"endpoint", "description", "show", own});
    EXPECT_TRUE(shown.exited_with(0)) << shown.describe();
    EXPECT_EQ(shown.out, "answers\n");
    auto role = a.run({"endpoint", "role", "--id", own});
    EXPECT_TRUE(role.exited_with(0)) << role.describe();
    EXPECT_EQ(role.err, "(no role set for bob \u2014 author one with: kyt endpoint role --overwrite <file>)\n");
  }
  // An address naming another machine, of an endpoint of the machine
  // answering, is no endpoint of the machine it names.
  const std::string b_prefix = b_id.substr(0, 8);
  expect_outcomes(a, {
                         {{"endpoint", "description", "show", "bob@" + b_prefix}, 1,
                          "NO_ENDPOINT:bob@" + b_prefix + " \u2014 " + b_prefix +
                              " does not list bob; it lives on this machine: run `kyt endpoint description show bob` "
                              "here\n"},
                         {{"endpoint", "stop", "bob@" + b_prefix}, 1,
                          "NO_ENDPOINT:bob@" + b_prefix + " \u2014 " + b_prefix +
                              " does not list bob; it lives on this machine: run `kyt endpoint stop bob` here\n"},
                     });
  auto renamed = a.run({"endpoint", "rename", "bob@alpha", "bobby"});
  EXPECT_TRUE(renamed.exited_with(0)) << renamed.describe();
  EXPECT_EQ(renamed.out, "RENAMED:bobby\n");

  // The other commands of A's endpoints take it too, by the same rule.
  const std::string prefix = a_id.substr(0, 8);
  expect_outcomes(
      a, {
             {{"endpoint", "access", "allow", "bobby@alpha", b_id}, 0,
              "ACCESS_ALLOW:bobby:" + b_id + " (endpoint is now restricted)\n"},
         });
  auto listed = a.run({"endpoint", "access", "list", "home:bobby@" + prefix});
  EXPECT_TRUE(listed.exited_with(0)) << listed.describe();
  EXPECT_TRUE(listed.out.starts_with("RESTRICTED:bobby: ")) << listed.out;
  expect_outcomes(
      a, {
             {{"endpoint", "access", "revoke", "bobby@" + prefix, b_id}, 0,
              "ACCESS_REVOKE:bobby:" + b_id +
                  "\nACCESS_LOCKED:bobby now refuses ALL unsolicited remote inbound; `kyt endpoint access open bobby` "
                  "returns it to default-open\n"},
             {{"endpoint", "access", "open", "home:bobby"}, 0, "ACCESS_OPEN:bobby (back to default-open)\n"},
             {{"endpoint", "digest", "bobby@alpha"}, 1,
              "NO_DIGEST:bobby has no activity buffer (no session-log source / no records yet?)\n"},
             {{"endpoint", "suspend", "bobby@alpha"}, 0, "NO_EDGE:bobby (already in the target state)\n"},
             {{"endpoint", "wake", "home:bobby@" + prefix}, 0, "WOKE:bobby (Suspended -> Active)\n"},
             {{"endpoint", "shutdown", "bobby@alpha"}, 0, "NO_EDGE:bobby (already in the target state)\n"},
             {{"endpoint", "fork", "bobby@alpha", "bobf", "--subnet", "home"}, 0,
              "FORKED:bobby -> bobf (home=home, copied-then-independent)\n"},
             {{"endpoint", "stop", "bobby@alpha"}, 0, "STOPPED:bobby (no ready marker; address unregistered)\n"},
             {{"endpoint", "purge", "bobby@" + prefix, "--yes"}, 0, "PURGED:bobby\n"},
         });
  EXPECT_FALSE(std::filesystem::exists(a.env.kyt_home() / "ulkery" / "bobby"));
}

// bob stopped on A and then run on B: every command of A acts on B, where
// it runs now, and none changes what A kept of it.
TEST_F(TwoHomes, CommandsTakingAMovedIdActWhereItRunsNow) {
  ASSERT_TRUE(a.run({"endpoint", "stop", "bob"}).exited_with(0));
  cli::test::BackgroundKyt on_b(b.env, {"ready", "bob"}, b.env.root() / "bg");
  ASSERT_TRUE(on_b.wait_err("READY:bob\n")) << on_b.err();
  // A hears that B runs it, and has its own row of bob let go.
  ASSERT_TRUE(testing::eventually([&] {
    auto snap = proto::parse_subnet_registry(testing::read_file(a.registry_dir() / "home.json"));
    if (!snap) return false;
    bool on_beta = false, let_go_here = false;
    for (const proto::Instance& row : snap->by_id["bob"]) {
      // B's row says bob has no session B hosts (a `kyt ready` of its own).
      on_beta |= row.node == b_id && row.status == proto::InstanceStatus::Active && row.bound &&
                 row.hosted_session == false;
      let_go_here |= row.node == a_id && !proto::row_holds_id(row);
    }
    return on_beta && let_go_here;
  })) << logs();

  auto sent = a.run({"send", "bob", "--from", "carol"}, "to where it runs\n");
  EXPECT_TRUE(sent.exited_with(0)) << sent.describe() << logs();
  EXPECT_EQ(sent.err, "SENT(WAN):bob@" + b_id + "\n");
  EXPECT_TRUE(on_b.wait_out("<EVENT type=\"msg\" from=\"carol\">to where it runs</EVENT>\n")) << on_b.out();

  const auto on_beta = [](const std::string& label, const std::string& verb) {
    return label + "_FAIL:bob: this endpoint is not hosted on this node \u2014 it lives on beta: run `kyt endpoint " +
           verb + " bob` there\n";
  };
  const std::string other(64, 'c');
  expect_outcomes(
      a, {
             {{"ring", "bob", "--from", "carol"}, 1,
              "RING_LOCAL_ONLY:bob \u2014 kyt ring reaches only endpoints of this machine, and bob is on beta; kyt "
              "send bob delivers to it there (its reply comes to the sender's listener)\n"},
             {{"rc", "bob"}, 1,
              "RC_FAIL:bob: 'bob' is up on beta but has no hosted session to attach to: it listens (`kyt ready`) "
              "with no program kyt hosts for it. `kyt send bob \u2026` reaches it\n"},
             {{"endpoint", "stop", "bob"}, 1, on_beta("STOP", "stop")},
             {{"endpoint", "stop", "bob@alpha"}, 1, on_beta("STOP", "stop")},
             {{"endpoint", "stop", "bob@beta"}, 1,
              "LOCAL_ONLY:bob@beta \u2014 stop acts on this machine's endpoints only; run `kyt endpoint stop bob` on "
              "beta, or use `kyt endpoint suspend bob@beta` remotely\n"},
             {{"endpoint", "purge", "bob", "--yes"}, 1, on_beta("PURGE", "purge")},
             {{"endpoint", "purge", "home:bob@alpha", "--yes"}, 1, on_beta("PURGE", "purge")},
             {{"endpoint", "digest", "bob@alpha"}, 1, on_beta("DIGEST", "digest")},
             {{"endpoint", "access", "list", "bob@alpha"}, 1, on_beta("ACCESS", "access list")},
             {{"endpoint", "shutdown", "bob"}, 1, on_beta("SHUTDOWN", "shutdown")},
             {{"endpoint", "digest", "bob"}, 1, on_beta("DIGEST", "digest")},
             {{"endpoint", "access", "list", "bob"}, 1, on_beta("ACCESS", "access list")},
             {{"endpoint", "access", "open", "bob"}, 1, on_beta("ACCESS", "access open")},
             {{"endpoint", "access", "allow", "bob", other}, 1, on_beta("ACCESS", "access allow")},
             {{"endpoint", "access", "revoke", "bob", other}, 1, on_beta("ACCESS", "access revoke")},
             {{"endpoint", "fork", "bob", "bob2", "--subnet", "home"}, 1, on_beta("FORK", "fork")},
             {{"endpoint", "fork", "bob@alpha", "bob2", "--subnet", "home"}, 1, on_beta("FORK", "fork")},
             {{"endpoint", "rename", "bob", "bob3"}, 1,
              "RENAME_FAIL:bob: this endpoint is not hosted on this node \u2014 it lives on beta: run `kyt endpoint "
              "rename bob bob3` there\n"},
             {{"endpoint", "suspend", "bob"}, 0,
              "SUSPENDED:bob@" + b_id + " (Active->Suspended) at " + b_id + "\n"},
             {{"endpoint", "wake", "bob"}, 0,
              "WOKE:bob@" + b_id + " (Suspended->Active) at " + b_id + "\n  note: only its rest intent changed at " +
                  b_id +
                  ", and no program was started: that machine's daemon resumes a session it hosted, and the "
                  "endpoint takes messages once its program listens (`kyt endpoint list` shows it ONLINE)\n"},
         });
  // What A kept of bob is as the stop left it: offline, unrestricted.
  const std::string kept = testing::read_file(a.env.kyt_home() / "ulkery" / "bob" / "info.json");
  EXPECT_NE(kept.find("\"offline\""), std::string::npos) << kept;
  EXPECT_EQ(a.run({"endpoint", "access", "list"}).out, "no restrictions (every endpoint default-open)\n");
}

// bob lives on A, and B revokes A: no command of B reaches A or names it
// as a place to go; an address naming A says it was revoked.
TEST_F(TwoHomes, CommandsTakingAnIdOfARevokedMachineSaySo) {
  // B's roster names A by its label, as pairing leaves it.
  ASSERT_TRUE(store::RosterStore::update_at(b.identity() / "roster.json", [&](store::RosterStore& r) {
    r.upsert_member("home", a_id, "alpha", "", std::nullopt, "1", 0);
    return true;
  }));
  auto revoked = b.run({"subnet", "revoke", "alpha"});
  ASSERT_TRUE(revoked.exited_with(0)) << revoked.describe();

  const auto was_revoked = [](const std::string& node) {
    return " \u2014 unknown node '" + node +
           "': that machine was revoked from [home] and is no member now, so no command reaches it (`kyt subnet "
           "status --nodes` lists the members)\n";
  };
  const std::string prefix = a_id.substr(0, 8);
  const std::string nowhere = " no endpoint bob exists on this node, and no other machine lists it\n";
  const std::string other(64, 'c');
  expect_outcomes(
      b, {
             {{"send", "bob@alpha", "--from", "carol"}, 1, "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"send", "bob@" + prefix, "--from", "carol"}, 1,
              "UNKNOWN_NODE:bob@" + prefix + was_revoked(prefix)},
             {{"send", "bob", "--from", "carol"}, 1, "NO_PERCH:bob is not listening\n"},
             {{"send", "ghost", "--from", "carol"}, 1, "NO_PERCH:ghost is not listening\n"},
             {{"ring", "bob@alpha", "--from", "carol"}, 1, "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"ring", "bob", "--from", "carol"}, 1, "NO_PERCH:bob is not listening\n"},
             {{"rc", "bob@alpha"}, 1, "RC_FAIL:bob@alpha:" + was_revoked("alpha").substr(4)},
             {{"endpoint", "stop", "bob@alpha"}, 1, "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"endpoint", "purge", "bob@alpha", "--yes"}, 1, "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"endpoint", "shutdown", "bob@alpha"}, 1, "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"endpoint", "suspend", "bob@alpha"}, 1, "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"endpoint", "wake", "bob@alpha"}, 1, "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"endpoint", "digest", "bob@alpha"}, 1, "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"endpoint", "access", "list", "bob@alpha"}, 1, "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"endpoint", "access", "open", "bob@alpha"}, 1, "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"endpoint", "access", "allow", "bob@alpha", other}, 1,
              "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"endpoint", "description", "show", "bob@alpha"}, 1, "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"endpoint", "role", "--id", "bob@" + prefix}, 1, "UNKNOWN_NODE:bob@" + prefix + was_revoked(prefix)},
             {{"endpoint", "rename", "bob@alpha", "bob2"}, 1, "UNKNOWN_NODE:bob@alpha" + was_revoked("alpha")},
             {{"endpoint", "stop", "bob"}, 1, "STOP_FAIL:bob:" + nowhere},
             {{"endpoint", "digest", "bob"}, 1, "DIGEST_FAIL:bob:" + nowhere},
             {{"endpoint", "access", "list", "bob"}, 1, "ACCESS_FAIL:bob:" + nowhere},
             {{"endpoint", "suspend", "bob"}, 1, "NO_ENDPOINT:bob: no instance in any visible subnet\n"},
             {{"endpoint", "wake", "bob"}, 1, "NO_ENDPOINT:bob: no instance in any visible subnet\n"},
         });
  // Brought up on B, bob is not said to be live on A.
  auto ready = b.run({"ready", "bob", "--once"});
  EXPECT_TRUE(ready.exited_with(0)) << ready.describe();
  EXPECT_EQ(ready.err, "READY:bob\n");
  const std::string list = b.run({"endpoint", "list"}).out;
  EXPECT_EQ(list.find("alpha"), std::string::npos) << list;
}

// A node part is judged among every machine known, by one rule for `send`
// and `rc`: a name that is exactly one machine's label names it, even where
// it also starts another machine's id and only that one lists the endpoint;
// a name no machine goes by is an unknown node.
TEST_F(TwoHomes, AnExactLabelAndAnUnknownNodeAreNamedAsSuch) {
  // B joined under the first characters of A's id; bob is listed on A only.
  const std::string b_label = a_id.substr(0, 4);
  {
    const auto scope = b.env.enter();
    ASSERT_TRUE(store::RosterStore::update([&](store::RosterStore& r) {
      for (store::RosterEntry& m : r.members)
        if (m.pubkey_hex == b_id) m.label = b_label;
      return true;
    }));
  }
  const std::string label_target = "bob@" + b_label;
  auto to_label = b.run({"send", label_target, "--from", "carol"}, "x\n");
  EXPECT_TRUE(to_label.exited_with(1)) << to_label.describe();
  EXPECT_EQ(to_label.err, "NO_PERCH:" + label_target + " is not listening\n");
  auto to_prefix = b.run({"send", "bob@" + a_id.substr(0, 5), "--from", "carol"}, "y\n");
  EXPECT_TRUE(to_prefix.exited_with(0)) << to_prefix.describe() << logs();
  EXPECT_EQ(to_prefix.err, "SENT(WAN):bob@" + a_id + " (spooled)\n");
  EXPECT_EQ(a.run({"ready", "bob", "--once"}).out, "<EVENT type=\"msg\" from=\"carol\">y</EVENT>\n");

  const std::string unknown =
      "unknown node 'gamma': no machine of this node's subnets has that label or node id prefix (`kyt subnet status "
      "--nodes` lists them)";
  auto sent = a.run({"send", "bob@gamma", "--from", "carol"}, "x\n");
  EXPECT_TRUE(sent.exited_with(1)) << sent.describe();
  EXPECT_EQ(sent.err, "UNKNOWN_NODE:bob@gamma \u2014 " + unknown + "\n");
  auto attached = a.run({"rc", "t1@gamma"});
  EXPECT_TRUE(attached.exited_with(1)) << attached.describe();
  EXPECT_EQ(attached.err, "RC_FAIL:t1@gamma: " + unknown + "\n");
}

}  // namespace
}  // namespace kyt
