// The real `kyt` binary listing endpoints: `endpoint list`, the bare
// `endpoint` and `whoami`, in text and as JSON, over perches made by `kyt
// ready` and registry snapshots written into a private data home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_codec.h"
#include "kyt-proto/node_key.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/session_log.h"
#include "kyt/endpoint/list.h"
#include "test-support/kyt_env.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Node ids are 64 characters long. The listings show the first 8 and an ellipsis, so this one
// appears as "aaaaaaaa…".
const std::string kNodeA(64, 'a');
const std::string kNodeB(64, 'b');

// Holds the helpers that set up state in-process (perches, subnets, registry snapshots) and then
// run the binary as a child process, so a test compares the real output with what it put in the
// stores.
class EndpointList : public kyt::testing::KytTest {
 protected:
  // Runs kyt as the machine "box", optionally as the agent `self`.
  kyt::testing::ProcessResult list(const Words& args, const std::string& self = "") {
    // A fixed machine name keeps the "This node: box (...)" heading the same on whatever host runs
    // the tests.
    kyt::testing::EnvOverrides env{{"COMPUTERNAME", "box"}};
    // With an empty `self` the variable is not added to the overrides, which is how a test asks
    // for a listing without a SELF line.
    if (!self.empty()) env["KYT_AGENT_ID"] = self;
    return kyt.run(args, env);
  }
  // "box (<first 8 of this node's id>…)"; run after a listing made the key.
  std::string node_label() {
    // The scope is a named local so that it lasts until the function returns and still covers the
    // key read below.
    auto scope = kyt.enter();
    auto key = store::read_node_key();
    EXPECT_TRUE(key);
    if (!key) return "";
    return "box (" + proto::key_to_hex(key->verifying_key().bytes()).substr(0, 8) + "\u2026)";
  }
  std::string own_node() {
    auto scope = kyt.enter();
    auto key = store::load_node_key();
    return key ? proto::key_to_hex(key->verifying_key().bytes()) : "";
  }
  // ASSERT_TRUE returns from this helper only. A failure marks the test as failed, but the calling
  // test body runs on.
  void ready(const std::string& id) { ASSERT_TRUE(kyt.run({"ready", id, "--once"}).exited_with(0)); }
  fs::path perch(const std::string& id) { return kyt.kyt_home() / "ulkery" / id; }
  // Creates the subnets in the order given and saves once at the end. The order matters: this
  // node's "Shared subnets" line is expected to repeat it.
  void subnets(const Words& names) {
    auto scope = kyt.enter();
    store::SubnetStore s;
    for (const auto& n : names) ASSERT_TRUE(s.create(n));
    ASSERT_TRUE(s.save());
  }
  // Writes the registry as `<subnet>.json` in the snapshot folder, so the name must match one
  // given to `subnets` for a listing to pick it up.
  void snapshot(const std::string& subnet, const proto::SubnetRegistry& registry) {
    auto scope = kyt.enter();
    fs::create_directories(store::registry_snapshot_dir());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a kyt run reads it.
    std::ofstream(store::registry_snapshot_dir() / (subnet + ".json")) << json::to_string_pretty(registry);
  }
  // Sets only what the tests vary and leaves other fields at their defaults. An instance made this
  // way counts as bound, so tests of the unbound case clear `bound` themselves.
  static proto::Instance instance(const std::string& node, std::uint64_t epoch,
                                  proto::InstanceStatus status = proto::InstanceStatus::Active) {
    proto::Instance i;
    i.node = node;
    i.epoch = epoch;
    i.status = status;
    return i;
  }
};

TEST_F(EndpointList, WhoamiEndpointAndEndpointListShowTheSameView) {
  auto r = list({"endpoint", "list"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // The listing has to run before `node_label`, which reads the node key without making one.
  EXPECT_EQ(r.out, "This node: " + node_label() + "\n  (no local perches)\n  Total: 0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(list({"whoami"}).out, r.out);
  EXPECT_EQ(list({"endpoint"}).out, r.out);

  ready("alpha");
  // Whole outputs are compared, so `--json` must give the same bytes before or after the
  // subcommand, and for `whoami` as for `endpoint list`.
  const std::string self_json = list({"--json", "endpoint", "list"}, "alpha").out;
  for (const Words& args : {Words{"--json", "whoami"}, Words{"endpoint", "--json"}, Words{"whoami", "--json"}})
    EXPECT_EQ(list(args, "alpha").out, self_json);
  EXPECT_EQ(list({"whoami"}, "alpha").out, list({"endpoint", "list"}, "alpha").out);
}

TEST_F(EndpointList, LocalPerchesAndTheSelfLine) {
  // Made in reverse order, so that the expected alpha, beta order cannot come from the order of
  // creation.
  ready("beta");
  ready("alpha");
  {
    auto scope = kyt.enter();
    // The blanks at both ends are deliberate: the SELF line shows the text trimmed, while the
    // table and the JSON show it as stored.
    ASSERT_TRUE(store::set_info_resources(perch("alpha"), "  reviews code  "));
    ASSERT_TRUE(store::set_info_psyche_host_error(perch("alpha"), "spawn failed"));
    ASSERT_TRUE(store::set_info_translation_fault(perch("alpha"), "no pty"));
  }
  // A perch whose info.json does not read lists as corrupt, last.
  fs::create_directories(perch("aaa"));
  std::ofstream(perch("aaa") / "info.json") << "{not json";

  auto r = list({"endpoint", "list", "--detail"}, "alpha");
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // The failure's time is set when the record is written, so the expected text takes it from
  // info.json instead of predicting it.
  std::string ts;
  {
    auto scope = kyt.enter();
    auto info = store::read_info_json(perch("alpha"));
    ASSERT_TRUE(info && info->psyche_host_error);
    ts = info->psyche_host_error->ts;
  }
  const std::string label = node_label();
  // The two FAILED lines belong to the SELF part and do not alter alpha's table row. The corrupt
  // perch comes last although "aaa" sorts first by name, and it counts towards the total of 3.
  EXPECT_EQ(r.out,
            "SELF: alpha  ready_agent  ready=false alive=false  \u2014 reviews code  (self @ " + label + ")\n"
            "  psyche-host: FAILED (spawn failed; 1 attempt; " + ts + ")\n"
            "  input-translation: FAILED (no pty) \u2014 typed input may not reach this session; restart it "
            "with `kyt endpoint run`\n"
            "This node: " + label + "\n"
            // The description column shows the text as stored.
            "    ID     PROJECT  TYPE         STATUS   DESCRIPTION\n"
            "  \u25A2 alpha  -        ready_agent  OFFLINE    reviews code  \n"
            "  \u25A2 beta   -        ready_agent  OFFLINE  -\n"
            "  \u25A0 aaa    -        corrupt      CORRUPT  -\n"
            "  Total: 3\n");

  // A self id without a perch, and no self at all.
  auto ghost = list({"endpoint", "list"}, "ghost");
  // Compares the first line with its newline. If there were no newline, npos + 1 would wrap to 0,
  // the substring would be empty and the check would fail.
  EXPECT_EQ(ghost.out.substr(0, ghost.out.find('\n') + 1), "SELF: ghost  (no local perch)  (self @ " + label + ")\n");
  // `rfind` with position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(list({"endpoint", "list"}).out.rfind("This node: ", 0), 0u);

  auto j = list({"--json", "endpoint", "list"}, "ghost");
  // A self id without a perch still gets an object: what a perch would tell is null, but "unbound"
  // is false. The closing brace right after "psyche_host_error" also pins that no
  // "translation_fault" key is written when there is no fault.
  EXPECT_NE(j.out.find("\"self\": {\n    \"id\": \"ghost\",\n    \"status\": null,\n    \"ready\": null,\n"
                       "    \"alive\": null,\n    \"unbound\": false,\n    \"description\": null,\n"
                       "    \"psyche_host_error\": null\n  }"),
            std::string::npos)
      << j.out;
  auto alpha = list({"--json", "endpoint", "list"}, "alpha");
  // Reason, attempt count and time are joined into one string here, and the description keeps its
  // outer blanks.
  EXPECT_NE(alpha.out.find("\"description\": \"  reviews code  \",\n    \"psyche_host_error\": \"spawn failed (1 "
                           "attempt; " + ts + ")\",\n    \"translation_fault\": \"no pty\"\n  }"),
            std::string::npos)
      << alpha.out;
  // Without a self id the key stays, first in the object, with the value null.
  EXPECT_EQ(list({"--json", "whoami"}).out.rfind("{\n  \"self\": null,\n", 0), 0u);
}

TEST_F(EndpointList, LocalPerchesShowTheirLatestProjectToldApartByFolder) {
  for (const char* id : {"one", "two", "three", "four"}) ready(id);
  const fs::path work = kyt.root() / "w";
  // Two folders share the last name "api" and differ only in their parent, while "web" is unique.
  // That is what decides which rows need a folder beside the name.
  for (const char* dir : {"a/api", "b/api", "c/web"}) fs::create_directories(work / dir);
  // Appends one session entry to the perch's log. Its working directory is what the listing
  // derives the project from.
  auto session = [&](const std::string& id, const fs::path& cwd) {
    auto scope = kyt.enter();
    store::SessionEntry e;
    e.ts = "t";
    e.session_id = "s-" + id;
    e.cwd = cwd.string();
    ASSERT_TRUE(store::append_session_entry(perch(id), e));
  };
  session("one", work / "a" / "api");
  session("two", work / "b" / "api");
  session("three", work / "c" / "web");
  session("four", perch("four"));  // a perch folder is not a project

  // The ceiling stops git from looking for a repository above the test root, so a checkout that
  // happens to contain the temporary folder cannot change the project names. `kyt.run` is called
  // directly because `list` takes no extra variables.
  auto r = kyt.run({"endpoint", "list"}, {{"COMPUTERNAME", "box"}, {"GIT_CEILING_DIRECTORIES", kyt.root().string()}});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // Rows go by id. Both "api" projects get their parent folder, "api (a)/" and "api (b)/", and
  // "web/" stands alone because no other row shares its name.
  EXPECT_NE(r.out.find("  \u25A2 four   -         ready_agent  OFFLINE\n"
                       "  \u25A2 one    api (a)/  ready_agent  OFFLINE\n"
                       "  \u25A2 three  web/      ready_agent  OFFLINE\n"
                       "  \u25A2 two    api (b)/  ready_agent  OFFLINE\n"),
            std::string::npos)
      << r.out;
  auto j = kyt.run({"--json", "endpoint", "list"}, {{"GIT_CEILING_DIRECTORIES", kyt.root().string()}});
  EXPECT_NE(j.out.find("\"id\": \"one\","), std::string::npos);
  // JSON gives the bare name, without the folder or the trailing slash of the table.
  EXPECT_NE(j.out.find("\"project\": \"api\""), std::string::npos) << j.out;
}

TEST_F(EndpointList, RegistryEndpointsAreGroupedByNode) {
  ready("alpha");
  // "empty" never gets a snapshot, which covers a subnet that is known but has no registry data
  // yet.
  subnets({"ops", "lab", "empty"});
  const std::string me = own_node();

  proto::SubnetRegistry lab;
  // Node A's x is in both subnets, here with epoch 1 and in ops with epoch 2. Listing both subnets
  // must give one row with the newer entry's project.
  auto x_old = instance(kNodeA, 1);
  x_old.resources = "old";
  // A label made of blanks must not keep "anvil" from node A's heading.
  x_old.node_label = "  ";
  lab.by_id["x"] = {x_old};
  // zed rests suspended with its program up; halt's program is not running
  // on its node, which advertises it Suspended and not bound and lists it
  // OFFLINE itself.
  auto zed = instance(kNodeA, 1, proto::InstanceStatus::Suspended);
  lab.by_id["zed"] = {zed};
  auto halt = instance(kNodeA, 1, proto::InstanceStatus::Suspended);
  halt.bound = false;
  lab.by_id["halt"] = {halt};
  // An instance marked Offline in the registry is left out of every listing below, even with
  // `--show-all`.
  lab.by_id["gone"] = {instance(kNodeA, 1, proto::InstanceStatus::Offline)};
  // Shown only with `--workers`. Without it the row is dropped silently and does not count in the
  // "suspended hidden" figure.
  auto worker = instance(kNodeA, 1);
  worker.endpoint_type = "worker";
  lab.by_id["w"] = {worker};
  // A registry row of this very node is left out of the text, where the node's own section lists
  // its local perches. JSON keeps it.
  lab.by_id["mine"] = {instance(me, 1)};
  lab.node_labels[kNodeA] = proto::NodeLabel{"anvil", 1};
  snapshot("lab", lab);

  proto::SubnetRegistry ops;
  // Dormant and bound reads ONLINE in the text, while JSON reports the registry's own word,
  // "Dormant".
  auto x_new = instance(kNodeA, 2, proto::InstanceStatus::Dormant);
  x_new.resources = "new";
  x_new.recent_projects = {"api"};
  ops.by_id["x"] = {x_new};
  auto unbound = instance(kNodeB, 1);
  unbound.bound = false;
  auto controlled = instance(kNodeB, 1);
  controlled.controller_node = kNodeA;
  // Two instances share id and node. The text folds them into one row, which reads UNBOUND, and
  // JSON lists both.
  ops.by_id["alpha"] = {unbound, controlled};
  snapshot("ops", ops);

  auto r = list({"endpoint", "list"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  const std::string label = node_label();
  // Node A has five ids besides the offline one's absence in view: x and halt are shown, zed is
  // the "+1 suspended hidden", and w is not mentioned. In these remote tables offline rows follow
  // the others, so x stands before halt.
  const std::string expected =
      "This node: " + label + "\n"
      "  Shared subnets: ops, lab, empty\n"
      "    ID     PROJECT  TYPE         STATUS\n"
      "  \u25A2 alpha  -        ready_agent  OFFLINE\n"
      "  Total: 1\n"
      "aaaaaaaa\u2026\n"
      "  Shared subnets: lab, ops\n"
      "    ID    PROJECT  TYPE  STATUS\n"
      "  \u25A0 x     api/     -     ONLINE\n"
      "  \u25A2 halt  -        -     OFFLINE\n"
      "  Total: 2 (+1 suspended hidden)\n"
      "bbbbbbbb\u2026\n"
      "  Shared subnets: ops\n"
      "    ID     PROJECT  TYPE  STATUS\n"
      "  \u25A0 alpha  -        -     UNBOUND\n"
      "  Total: 1\n";
  // The node_labels entry labels node A, so its heading carries the label.
  std::string with_label = expected;
  with_label.replace(with_label.find("aaaaaaaa\u2026"), std::string("aaaaaaaa\u2026").size(),
                     "anvil (aaaaaaaa\u2026)");
  EXPECT_EQ(r.out, with_label);

  // Narrowing to lab drops node B, known only from ops, and leaves x without a project, since only
  // its ops entry had one. The local perch stays, as `--subnet` does not filter this node's own
  // table.
  auto all = list({"endpoint", "list", "--show-all", "--workers", "--subnet", "lab"});
  ASSERT_TRUE(all.exited_with(0)) << all.describe();
  EXPECT_EQ(all.out, "This node: " + label + "\n"
                     "  Shared subnets: lab\n"
                     "    ID     PROJECT  TYPE         STATUS\n"
                     "  \u25A2 alpha  -        ready_agent  OFFLINE\n"
                     "  Total: 1\n"
                     "anvil (aaaaaaaa\u2026)\n"
                     "  Shared subnets: lab\n"
                     "    ID    PROJECT  TYPE    STATUS\n"
                     "  \u25A0 w     -        worker  ONLINE\n"
                     "  \u25A0 x     -        -       ONLINE\n"
                     "  \u25A0 zed   -        -       SUSPENDED\n"
                     "  \u25A2 halt  -        -       OFFLINE\n"
                     "  Total: 4\n");

  auto j = list({"--json", "endpoint", "list", "--subnet", "ops"});
  ASSERT_TRUE(j.exited_with(0)) << j.describe();
  const std::string a = "\"node\": \"" + kNodeA + "\"";
  const std::string b = "\"node\": \"" + kNodeB + "\"";
  // The full text is compared, so key order and indentation are pinned too. "project" appears only
  // on the row that has one, unlike "resources", which is written as null.
  EXPECT_EQ(j.out,
            "{\n  \"self\": null,\n  \"subnets\": [\n    {\n      \"name\": \"ops\",\n      \"endpoints\": [\n"
            // Another node's row of an id that is also a local perch is that
            // node's, not the perch's.
            "        {\n          \"id\": \"alpha\",\n          " + b + ",\n          \"node_label\": null,\n"
            "          \"status\": \"Active\",\n          \"resources\": null\n        },\n"
            "        {\n          \"id\": \"alpha\",\n          " + b + ",\n          \"node_label\": null,\n"
            "          \"status\": \"Active\",\n          \"resources\": null\n        },\n"
            "        {\n          \"id\": \"x\",\n          " + a + ",\n          \"node_label\": null,\n"
            "          \"status\": \"Dormant\",\n          \"resources\": \"new\",\n"
            "          \"project\": \"api\"\n        }\n      ]\n    }\n  ],\n"
            "  \"local\": [\n    {\n      \"id\": \"alpha\",\n      \"state\": \"ready_agent\",\n"
            "      \"address\": null,\n      \"ready\": false,\n      \"alive\": false,\n"
            "      \"unbound\": false\n    }\n  ]\n}\n");

  // JSON lists this node's own rows and suspended ones, never workers
  // without --workers; a subnet without a snapshot has no endpoints.
  auto full = list({"--json", "endpoint", "list", "--show-all", "--detail"});
  // `--show-all` and `--detail` shape the text only; the JSON must be identical without them.
  EXPECT_EQ(full.out, list({"--json", "endpoint", "list"}).out);
  EXPECT_NE(full.out.find("\"node\": \"" + me + "\""), std::string::npos);
  EXPECT_NE(full.out.find("\"id\": \"zed\""), std::string::npos);
  // halt is stored as Suspended but not bound, and JSON too must report it as "Offline", in line
  // with the text.
  EXPECT_NE(full.out.find("\"id\": \"halt\",\n          \"node\": \"" + kNodeA +
                          "\",\n          \"node_label\": \"anvil\",\n          \"status\": \"Offline\""),
            std::string::npos)
      << full.out;
  // The closing quote is part of the search, so only the exact id "w" could match.
  EXPECT_EQ(full.out.find("\"id\": \"w\""), std::string::npos);
  EXPECT_EQ(full.out.find("\"id\": \"gone\""), std::string::npos);
  EXPECT_NE(full.out.find("\"name\": \"empty\",\n      \"endpoints\": []"), std::string::npos) << full.out;
}

TEST_F(EndpointList, UnknownSubnetIsRefused) {
  subnets({"lab"});
  // "Lab" differs from the existing "lab" only in case, so names must match exactly. The subnet is
  // the last word in both commands, which lets `args.back()` build the expected error.
  for (const Words& args : {Words{"endpoint", "list", "--subnet", "Lab"},
                            Words{"--json", "endpoint", "list", "--subnet", "nope"}}) {
    auto r = list(args);
    EXPECT_TRUE(r.exited_with(2)) << r.describe();
    // Standard output stays empty with `--json` as well, so a script never gets half a document
    // along with exit code 2.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "NO_SUCH_SUBNET:" + args.back() + "\n");
  }
}

TEST_F(EndpointList, ColourOnlyWhenAllowed) {
  ready("alpha");
  // The output goes to the test and not to a terminal, so no escape character may appear by
  // default.
  auto plain = list({"endpoint", "list"});
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  // CLICOLOR_FORCE asks for colour even though the output is captured.
  auto coloured = kyt.run({"endpoint", "list"}, {{"COMPUTERNAME", "box"}, {"CLICOLOR_FORCE", "1"}});
  // The escape codes take no part in the column widths: with them removed, the text is aligned as
  // in the plain listing.
  EXPECT_EQ(coloured.out, "\x1b[36mThis node: " + node_label() + "\x1b[0m\n"
                          "\x1b[90m    ID     PROJECT  TYPE         STATUS\x1b[0m\n"
                          "  \x1b[90m\u25A2\x1b[0m alpha  -        ready_agent  \x1b[90mOFFLINE\x1b[0m\n"
                          "\x1b[90m  Total: 1\x1b[0m\n");
}

TEST(EndpointListRows, LocalStatusRule) {
  // One row of the rule: a perch, the info read for it (nullopt when there is none) and the status
  // both must lead to.
  struct Case {
    LocalPerch perch;
    std::optional<store::InfoJson> info;
    EndpointStatus status;
  };
  store::InfoJson controllable;
  controllable.controllable = true;
  // The records build on each other by copying: `driven` stays controllable and `suspended` stays
  // controlled, so their cases also show which fact wins.
  store::InfoJson driven = controllable;
  driven.driven_by = "ops";
  store::InfoJson controlled;
  controlled.controlled = true;
  store::InfoJson suspended = controlled;
  suspended.rest_state = "suspended";
  // In each perch the last flag alone gives Unbound, the first alone Offline, and the middle one
  // an online or suspended status. A live_agent needs controllable info to be more than
  // harness-only, while a ready_agent is Online without info. Suspended outranks controlled, but
  // only while the middle flag is set.
  const std::vector<Case> cases = {
      {{"a", "live_agent", {}, false, false, true}, std::nullopt, EndpointStatus::Unbound},
      {{"a", "live_agent", {}, true, false, false}, controllable, EndpointStatus::Offline},
      {{"a", "live_agent", {}, false, true, false}, std::nullopt, EndpointStatus::OnlineHarnessOnly},
      {{"a", "live_agent", {}, false, true, false}, controllable, EndpointStatus::Online},
      {{"a", "live_agent", {}, false, true, false}, driven, EndpointStatus::OnlineControlled},
      {{"a", "ready_agent", {}, false, true, false}, controlled, EndpointStatus::OnlineControlled},
      {{"a", "ready_agent", {}, false, true, false}, std::nullopt, EndpointStatus::Online},
      // Suspended with its listener up, as the other machines list it.
      {{"a", "ready_agent", {}, false, true, false}, suspended, EndpointStatus::Suspended},
      {{"a", "ready_agent", {}, false, false, false}, suspended, EndpointStatus::Offline},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(local_perch_row(cases[i].perch, cases[i].info).status, cases[i].status) << "case " << i;
  ListingRow corrupt = local_perch_row({"c", "corrupt", {}, false, false, false}, std::nullopt);
  EXPECT_TRUE(corrupt.corrupt);
  EXPECT_EQ(corrupt.endpoint_type, "corrupt");
  EXPECT_EQ(corrupt.resources, "-");
  // An empty state gives "-" as the type, so the column is never blank.
  EXPECT_EQ(local_perch_row({"e", "", {}, false, true, false}, std::nullopt).endpoint_type, "-");
}

TEST(EndpointListRows, RemoteStatusRule) {
  // Builds a row from the four facts that compete for the status, so each check below can leave
  // several set and show which one wins.
  auto row = [](proto::InstanceStatus status, bool bound, bool controlled, bool harness_only) {
    RegistryEndpointRow r;
    r.id = "x";
    r.status = status;
    r.bound = bound;
    r.controlled = controlled;
    r.harness_only = harness_only;
    return remote_endpoint_row(r).status;
  };
  using S = proto::InstanceStatus;
  // The checks walk down the precedence: Suspended, then not bound, then controlled, then
  // harness-only, then plain Online. Each leaves the weaker facts set until its turn has come.
  EXPECT_EQ(row(S::Suspended, false, true, true), EndpointStatus::Suspended);
  EXPECT_EQ(row(S::Dormant, false, true, true), EndpointStatus::Unbound);
  EXPECT_EQ(row(S::Active, true, true, true), EndpointStatus::OnlineControlled);
  EXPECT_EQ(row(S::Active, true, false, true), EndpointStatus::OnlineHarnessOnly);
  EXPECT_EQ(row(S::Dormant, true, false, false), EndpointStatus::Online);
  RegistryEndpointRow driven;
  // A controller node alone is enough for OnlineControlled; `controlled` is not set here.
  driven.controller_node = kNodeA;
  EXPECT_EQ(remote_endpoint_row(driven).status, EndpointStatus::OnlineControlled);
}

TEST(EndpointListRows, CollectSkipsOfflineAndHiddenAndTakesTheSnapshotLabel) {
  proto::SubnetRegistry reg;
  proto::Instance a;
  a.node = kNodeA;
  // Copied before any label or status is set, so b differs from a only in node and label.
  proto::Instance b = a;
  b.node = kNodeB;
  b.node_label = "own";
  proto::Instance off = a;
  off.status = proto::InstanceStatus::Offline;
  reg.by_id["p"] = {off, a, b};
  reg.by_id["q"] = {a};
  reg.node_labels[kNodeA] = proto::NodeLabel{"anvil", 1};
  store::VisibilityStore vis;
  // Hides q in lab only. Collecting for lab thus gives p's two live instances, and for ops those
  // two plus q, which makes 3.
  vis.overrides["q"]["lab"] = true;
  auto rows = collect_registry_endpoints(reg, vis, "lab", false);
  // Fatal on purpose: the lines below index `rows` and would read past its end if fewer came back.
  ASSERT_EQ(rows.size(), 2u);
  // An instance without a label takes its node's label from the snapshot, and one with its own
  // label keeps it.
  EXPECT_EQ(rows[0].node_label, "anvil");
  EXPECT_EQ(rows[1].node_label, "own");
  EXPECT_EQ(collect_registry_endpoints(reg, vis, "ops", false).size(), 3u);
  EXPECT_EQ(collect_registry_endpoints(reg, vis, "ops", true).size(), 0u);
}

TEST(EndpointListRows, TableAlignsByCharactersAndShowsProjects) {
  // "été" is 3 characters but 5 bytes in UTF-8. The id column is 6 wide because of "longer", so it
  // needs 3 blanks of padding plus the 2 between columns; counting bytes would shift the row.
  std::vector<ListingRow> rows = {{"\u00e9t\u00e9", "-", "-", false, EndpointStatus::Online},
                                  {"longer", "live_agent", "notes", false, EndpointStatus::OnlineHarnessOnly}};
  // The project list runs parallel to the rows, with nullopt shown as "-". The third argument adds
  // the DESCRIPTION column.
  EXPECT_EQ(render_listing_table(rows, {context::ProjectHistoryEntry{"api", "", "api"}, std::nullopt}, true, false),
            "    ID      PROJECT  TYPE        STATUS                 DESCRIPTION\n"
            "  \u25A0 \u00e9t\u00e9     api/     -           ONLINE                 -\n"
            "  \u25A2 longer  -        live_agent  ONLINE - HARNESS ONLY  notes\n");
  // No rows gives no text at all, not a header on its own.
  EXPECT_EQ(render_listing_table({}, {}, true, false), "");

  // Names shared within one table are told apart by their folders.
  using P = context::ProjectHistoryEntry;
  const ListingRow row{"a", "-", "-", false, EndpointStatus::Online};
  // Rows 1 and 3 have the same key and so show the same project. The folder is added because k1
  // and k2 are different projects that share the name "api"; "web" needs none.
  EXPECT_EQ(render_listing_table({row, row, row, row},
                                 {P{"k1", "/a/api", "api"}, P{"k2", "/b/api", "api"}, P{"k1", "/a/api", "api"},
                                  P{"web", "", "web"}},
                                 false, false),
            "    ID  PROJECT   TYPE  STATUS\n"
            "  \u25A0 a   api (a)/  -     ONLINE\n"
            "  \u25A0 a   api (b)/  -     ONLINE\n"
            "  \u25A0 a   api (a)/  -     ONLINE\n"
            "  \u25A0 a   web/      -     ONLINE\n");
  // Hidden rows are not part of the total: 0 shown and 2 hidden reads "0 (+2 suspended hidden)".
  EXPECT_EQ(endpoint_totals_line(0, 2, false), "  Total: 0 (+2 suspended hidden)\n");
}

}  // namespace
}  // namespace kyt::cli
