// The `shell` and `grant` commands through the real binary: minting and
// numbering shell instances, the instance cap, aliases, teardown, the
// approval gate with its prompt (a person in tmux) and its consent
// notification (no terminal, or an agent session), commands, drives and
// relinks of a local instance, the durable send channel, and the grant store
// edits.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <fstream>

#include "kyt-blackbox/shell_outcome_test_support.h"
#include "kyt-blackbox/subnet_test_support.h"
#include "kyt-identity/grant_store.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-platform/process_facts.h"
#include "kyt-store/notif_store.h"
#include "kyt-store/shell_info_store.h"
#include "kyt-store/spool.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;

// Fixture for running the real binary as the owner `scout`. A test first registers an adapter with
// `add_adapter`, since a spawn of an unregistered name is refused, then drives its instances
// through `shell` and `cmd`. Results are checked twice over: by the printed outcome line and exit
// code, and by reading the stores under the data home directly, so a command that reports one
// thing and stores another is caught.
class ShellCommands : public testing::KytTest {
 protected:
  // The adapters spawn `sleep 300`, which would outlive a short test, so the process tree behind
  // each `shell.pid` is killed here before the daemon is told to stop.
  void TearDown() override {
    std::error_code ec;
    const fs::path shells = kyt.kyt_home() / "ulkery" / "scout" / "shells";
    // The `error_code` overloads keep a missing `shells` folder from throwing: a test that spawned
    // nothing leaves `ec` set and the loop body is skipped.
    for (fs::directory_iterator it(shells, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = testing::read_file(it->path() / "shell.pid");
      // `std::stoul` throws on text without digits, hence the check for an empty pid text.
      if (!pid.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid)));
    }
    (void)kyt.run({"daemon", "stop", "--force"});
  }
  // Writes a manifest and registers its folder. `shell_keys` is pasted after the `broadcast` line,
  // so plain keys land in the open `[shell]` table; a caller that also opens subtables such as
  // `[shell.drive]` must put its plain keys first. The doubled braces are fmt escapes: the
  // manifest holds `{link_token}`. The return type is void because `ASSERT_TRUE` needs it.
  void add_adapter(const std::string& name, const std::string& shell_keys) {
    const fs::path dir =
        src.write(name + "/manifest.toml",
                  fmt::format("[adapter]\nname = \"{}\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = "
                              "\"0\"\n[shell]\nspawn = 'sh -c \"sleep 300\" {{link_token}}'\nbroadcast = \"subnet\"\n{}",
                              name, shell_keys))
            .parent_path();
    auto r = kyt.run({"adapter", "add", dir.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  // `shell cmd` takes every word after the op as an argument: the owner
  // goes first.
  testing::ProcessResult cmd(const std::vector<std::string>& words, const testing::EnvOverrides& env = {},
                             std::optional<std::string> stdin_text = std::nullopt) {
    // `cmd({"main", "restart", "soft"})` runs `kyt shell cmd --owner scout main restart soft`.
    std::vector<std::string> args = {"shell", "cmd", "--owner", "scout"};
    args.insert(args.end(), words.begin(), words.end());
    return kyt.run(args, env, std::move(stdin_text));
  }
  // Here the owner goes last: `shell({"spawn", "box"})` runs `kyt shell spawn box --owner scout`.
  // Not for `shell cmd`, which would take the trailing words as arguments of the op.
  testing::ProcessResult shell(std::vector<std::string> args, const testing::EnvOverrides& env = {},
                               std::optional<std::string> stdin_text = std::nullopt) {
    args.insert(args.begin(), "shell");
    args.push_back("--owner");
    args.push_back("scout");
    return kyt.run(args, env, std::move(stdin_text));
  }
  // Reads the instances from the store on disk instead of parsing `shell list`. A listing that
  // fails gives an empty vector.
  std::vector<std::string> instance_ids() {
    std::vector<std::string> out;
    const auto shells = store::list_shells(kyt.kyt_home() / "ulkery", "scout");
    for (const auto& [id, info] : shells.value_or(std::vector<store::ShellInstance>{})) out.push_back(id);
    return out;
  }
  // The node id as the commands print it: the hex of the verifying key. Tests call it before they
  // need an identity to exist, as a grant row names the node it holds for. A key that cannot be
  // read gives an empty string.
  std::string node() {
    (void)kyt.run({"subnet", "status"});  // mints the node key
    return store::read_node_key_from(kyt.kyt_home() / "identity" / "node.key")
        .transform([](const auto& k) { return proto::key_to_hex(k.verifying_key().bytes()); })
        .value_or("");
  }

  // Holds adapter manifests and files to send, apart from the data home under test.
  testing::TempDir src;
};

// An instance id is the adapter's name and the lowest free number. With box-0, box-1 and box-2 in
// place and box-1 torn down, the next spawn is box-1 again, not box-3.
TEST_F(ShellCommands, SpawnNumbersFromZeroReusesFreedSlotsAndHonoursTheCap) {
  add_adapter("box", "max_instances_per_owner = 3\n");
  // Fills the cap of 3 exactly, giving box-0 to box-2. The pid differs from run to run, so the
  // line is matched by its start and its end.
  for (int i = 0; i < 3; ++i) {
    auto r = shell({"spawn", "box"});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_TRUE(r.err.starts_with(fmt::format("SHELL_SPAWNED:box-{} owner=scout pid=", i))) << r.err;
    EXPECT_TRUE(r.err.ends_with(" status=offline (online at bind)\n")) << r.err;
  }
  // The fourth spawn meets 3 of 3 and is rejected; no older instance makes way for it.
  auto capped = shell({"spawn", "box"});
  EXPECT_TRUE(capped.exited_with(1)) << capped.describe();
  EXPECT_EQ(capped.err,
            "SHELL_CAP_REACHED:box: 3/3 instance(s) exist for scout (over_cap=reject; teardown one to free a slot)\n");
  auto down = shell({"teardown", "box-1"});
  ASSERT_TRUE(down.exited_with(0)) << down.describe();
  EXPECT_EQ(down.err, "SHELL_TORNDOWN:box-1 (slot + alias freed)\n");
  // Proves two things at once: the teardown gave back a place under the cap, and the freed number
  // is the one reused.
  auto again = shell({"spawn", "box", "--alias", "mybox"});
  ASSERT_TRUE(again.exited_with(0)) << again.describe();
  EXPECT_TRUE(again.err.starts_with("SHELL_SPAWNED:box-1 ")) << again.err;
  EXPECT_EQ(instance_ids(), (std::vector<std::string>{"box-0", "box-1", "box-2"}));

  auto listed = shell({"list"});
  // The listing goes to standard output, while outcome lines such as `SHELL_SPAWNED` go to
  // standard error. An instance with an alias is listed as alias, arrow, id; one without shows its
  // id alone.
  ASSERT_TRUE(listed.exited_with(0)) << listed.describe();
  EXPECT_EQ(listed.out,
            "box-0 (box), offline\nmybox \u2192 box-1 (box), offline\nbox-2 (box), offline\n"
            "instantiable shell adapters (kyt shell spawn <adapter>):\n  box (broadcast=subnet)\n");
  auto json = kyt.run({"--json", "shell", "list", "--owner", "scout"});
  // The match includes line breaks and indentation, so it pins the layout of the JSON as well as
  // the order of `id` and `alias`.
  EXPECT_NE(json.out.find("\"id\": \"box-1\",\n      \"alias\": \"mybox\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"instantiable\": [\n    \"box\"\n  ]"), std::string::npos) << json.out;
}

// Exit codes tell two kinds of failure apart here: 2 for a malformed command line (bad alias, bad
// owner, missing words), 1 for a well-formed request that is refused or finds nothing.
TEST_F(ShellCommands, AliasesOwnersAndUnknownReferences) {
  add_adapter("box", "");
  // The adapter is not registered either, yet the answer is about the alias: its form is judged
  // before the adapter is looked up.
  auto bad_alias = shell({"spawn", "nonexistent", "--alias", "has space"});
  EXPECT_TRUE(bad_alias.exited_with(2)) << bad_alias.describe();
  EXPECT_TRUE(bad_alias.err.starts_with("INVALID_ALIAS:has space: endpoint id has a disallowed character")) << bad_alias.err;
  auto bad_owner = kyt.run({"shell", "list", "--owner", "../x"});
  EXPECT_TRUE(bad_owner.exited_with(2)) << bad_owner.describe();
  EXPECT_TRUE(bad_owner.err.starts_with("INVALID_OWNER:../x: endpoint id has a disallowed character")) << bad_owner.err;
  // Goes through `kyt.run` because the `shell` helper would add the owner whose absence is tested.
  auto no_self = kyt.run({"shell", "list"});
  EXPECT_TRUE(no_self.exited_with(1)) << no_self.describe();
  EXPECT_EQ(no_self.err, "NO_SELF: shell list needs an owner (--owner <id> or $ULK_SESSION_ID)\n");
  auto unregistered = shell({"spawn", "ghost"});
  EXPECT_TRUE(unregistered.exited_with(1)) << unregistered.describe();
  EXPECT_TRUE(unregistered.err.starts_with("SHELL_ADAPTER_UNREGISTERED:ghost: not an active registered kind=\"shell\" "
                                           "adapter / valid profile on this node ("))
      << unregistered.err;

  ASSERT_TRUE(shell({"spawn", "box"}).exited_with(0));
  // Aliases and instance ids share one set of names. The new instance would be box-1, but box-0 as
  // its alias would make that reference mean two shells.
  auto taken = shell({"spawn", "box", "--alias", "box-0"});
  EXPECT_TRUE(taken.exited_with(1)) << taken.describe();
  EXPECT_EQ(taken.err, "SHELL_SPAWN_FAIL: alias already in use: box-0\n");
  // An instance's own id is refused as its alias too, so the check is against all ids, the renamed
  // one's included.
  auto own_id = shell({"rename", "box-0", "box-0"});
  EXPECT_TRUE(own_id.exited_with(1)) << own_id.describe();
  EXPECT_EQ(own_id.err, "SHELL_RENAME_FAIL: alias already in use: box-0\n");
  ASSERT_TRUE(shell({"rename", "box-0", "main"}).exited_with(0));
  // Giving an instance the alias it already holds succeeds: its own alias does not count as in
  // use. The instance is also found by that alias, and reported by its id.
  auto same = shell({"rename", "main", "main"});
  EXPECT_TRUE(same.exited_with(0)) << same.describe();
  EXPECT_EQ(same.err, "SHELL_RENAMED:box-0 alias=main\n");
  auto unknown = shell({"teardown", "nope"});
  EXPECT_TRUE(unknown.exited_with(1)) << unknown.describe();
  EXPECT_EQ(unknown.err, "SHELL_TEARDOWN_FAIL: no shell instance matches: nope\n");

  auto sent = shell({"send", "main", "hello"});
  EXPECT_TRUE(sent.exited_with(0)) << sent.describe();
  EXPECT_EQ(sent.err, "SHELL_SPOOLED:box-0 text (relay drain: api poll --link)\n");
  // A file sent to the instance lands in its files folder, private like the
  // rest of the data home.
  const fs::path note = src.write("note.txt", "payload");
  auto filed = shell({"send", "main", "--file", note.string()});
  EXPECT_TRUE(filed.exited_with(0)) << filed.describe();
  const fs::path files = kyt.kyt_home() / "ulkery" / "scout" / "shells" / "box-0" / "files";
  // Owner read, write and search and nothing else, mode 0700. `perms::all` also covers the set-id
  // and sticky bits, so one of those would fail the comparison too.
  EXPECT_EQ(fs::status(files).permissions() & fs::perms::all, fs::perms::owner_all);
  // Neither a text nor a file was given, which is a usage error even though the reference is
  // valid.
  auto nothing = shell({"send", "main"});
  EXPECT_TRUE(nothing.exited_with(2)) << nothing.describe();
  EXPECT_EQ(nothing.err, "USAGE: shell send <ref> [text] [--file <path>]\n");
  auto usage = shell({"cmd", "main"});
  EXPECT_TRUE(usage.exited_with(2)) << usage.describe();
  EXPECT_EQ(usage.err, "USAGE: shell cmd <ref> <op> [args\u2026]\n");

  // The tunnel is looked up before the direction is judged.
  auto no_tunnel = shell({"tunnel", "main", "SEND"});
  EXPECT_TRUE(no_tunnel.exited_with(1)) << no_tunnel.describe();
  EXPECT_TRUE(no_tunnel.err.ends_with(
      "NO_TUNNEL:main: no live tunnel for scout (offline, or the shell declares no [shell.tunnel])\n"))
      << no_tunnel.err;
  // shell@node: the owner's instance on a node no machine known goes by.
  auto nowhere = kyt.run({"shell", "cmd", "--owner", "scout", "main@far", "reset"});
  // The address in the message is built from the owner and the node, `scout@far`, not from the
  // shell's alias `main`.
  EXPECT_TRUE(nowhere.exited_with(1)) << nowhere.describe();
  EXPECT_EQ(nowhere.err,
            "UNKNOWN_NODE:scout@far \u2014 unknown node 'far': no machine of this node's subnets has that label or node "
            "id prefix (`kyt subnet status --nodes` lists them)\n");
  // Everything after the first '@' is the node: "elsewhere@far" is no address.
  auto two_at = kyt.run({"shell", "drive", "--owner", "scout", "main@elsewhere@far", "--type", "t", "p"});
  EXPECT_TRUE(two_at.exited_with(1)) << two_at.describe();
  // The split leaves `main` as the shell and `elsewhere@far` as the node, so the error names
  // `main` and then rejects the address.
  EXPECT_TRUE(two_at.err.starts_with("SHELL_REMOTE_FAIL:main: bad address:")) << two_at.err;
}

// Three stages with the same adapter: refused on a machine without a subnet, refused on one with a
// subnet, then let through by a grant. The first two differ in where the notice is filed.
TEST_F(ShellCommands, ApprovalWithoutATerminalPostsTheConsentAndTheGrantLetsItThrough) {
  add_adapter("gated", "require_approval = \"remembered\"\n");
  const std::string id = node();
  // A machine in no subnet: the notice the line names is this machine's own.
  auto alone = shell({"spawn", "gated"}, {}, std::string("a\n"));
  // Standard input holds "a", the answer that means always at a terminal. From a pipe it is not
  // taken as approval, so the spawn still ends with 1.
  EXPECT_TRUE(alone.exited_with(1)) << alone.describe();
  EXPECT_TRUE(alone.err.starts_with("CONSENT_NOTIF:" + id + ":")) << alone.err;
  const std::string own = kyt.run({"notif", "list"}).out;
  // The `-` is the subnet column of a notice that belongs to no subnet; further down the same
  // column reads `lab`.
  EXPECT_NE(own.find("\t-\tfresh\tscout\tconsent-needed cap=spawn-shell agent=scout node=" + id +
                     " qual=gated\n  allow always: `kyt grant add spawn-shell scout --qualifier gated`"),
            std::string::npos)
      << own;

  // Puts the machine in a subnet by writing the store file directly, without a pairing. The next
  // command reads it from there.
  store::SubnetStore s;
  ASSERT_TRUE(s.create("lab"));
  ASSERT_TRUE(s.save_to(kyt.kyt_home() / "identity" / "subnet.json"));

  auto pending = shell({"spawn", "gated"}, {}, std::string("a\n"));
  EXPECT_TRUE(pending.exited_with(1)) << pending.describe();
  EXPECT_TRUE(pending.err.starts_with("CONSENT_NOTIF:" + id + ":")) << pending.err;
  EXPECT_TRUE(pending.err.ends_with(
      "CONSENT_PENDING:gated: spawn needs approval (require_approval=remembered, ungranted) \u2014 answer the consent "
      "notif, or allow always: `kyt grant add spawn-shell scout --qualifier gated`\n"))
      << pending.err;
  // A refused spawn leaves no instance behind, from either attempt.
  EXPECT_TRUE(instance_ids().empty());
  // The notice is listed whole: the grant-add line it carries too.
  const std::string listed = kyt.run({"notif", "list"}).out;
  EXPECT_NE(listed.find("\tlab\tfresh\tscout\tconsent-needed cap=spawn-shell agent=scout node=" + id +
                        " qual=gated\n  allow always: `kyt grant add spawn-shell scout --qualifier gated` \u2014 or "
                        "answer once / dismiss to deny\n"),
            std::string::npos)
      << listed;

  // The qualifier is the adapter's name, so this grant covers spawns of `gated` by `scout`. It is
  // the very command the notice proposed.
  auto granted = kyt.run({"grant", "add", "spawn-shell", "scout", "--qualifier", "gated"});
  ASSERT_TRUE(granted.exited_with(0)) << granted.describe();
  EXPECT_EQ(granted.err, "GRANT_ADD:spawn-shell:scout:gated\n");
  auto spawned = shell({"spawn", "gated"});
  EXPECT_TRUE(spawned.exited_with(0)) << spawned.describe();
  // The number is 0: the refused attempts used up none.
  EXPECT_TRUE(spawned.err.starts_with("SHELL_SPAWNED:gated-0 ")) << spawned.err;
}

// A person at a terminal answers "always": the grant is stored and the next
// spawn passes without asking. An agent session in the same terminal is
// never asked.
TEST_F(ShellCommands, APersonIsAskedAtTheTerminalAnAgentSessionNever) {
  add_adapter("gated", "require_approval = \"remembered\"\n");
  const std::string id = node();
  {
    // The agent session runs first, while no grant is stored; afterwards the person's "always"
    // would let it pass and the test would show nothing. `KYT_AGENT_ID` is what sets it apart from
    // the person below.
    testing::TmuxKyt agent(kyt, {"shell", "spawn", "gated", "--owner", "scout"}, {{"KYT_AGENT_ID", "scout"}});
    // Waiting for the exit mark first makes the next check meaningful: a prompt that is absent
    // from a screen still being written proves nothing.
    ASSERT_TRUE(agent.wait_for("[exit 1]")) << agent.screen();
    EXPECT_EQ(agent.screen().find("APPROVAL:"), std::string::npos) << agent.screen();
    EXPECT_NE(agent.screen().find("CONSENT_PENDING:gated:"), std::string::npos) << agent.screen();
  }
  {
    testing::TmuxKyt person(kyt, {"shell", "spawn", "gated", "--owner", "scout"});
    ASSERT_TRUE(person.wait_for("SHELL_SPAWN_APPROVAL:gated: require_approval=remembered, ungranted \u2014 approve? "
                                "[o]nce / [a]lways / [d]eny"))
        << person.screen();
    // The whole word in capitals is accepted where the prompt marks just the letter `a`.
    person.type_line("ALWAYS");
    ASSERT_TRUE(person.wait_for("[exit 0]")) << person.screen();
    EXPECT_NE(person.screen().find("GRANT_ADD:spawn-shell:scout:gated"), std::string::npos) << person.screen();
  }
  const auto grants = store::GrantStore::load_from(kyt.kyt_home() / "identity" / "trust" / "grants.json").value();
  ASSERT_EQ(grants.rows.size(), 1u);
  // The fields are capability, agent, node and qualifier. The prompt's grant is bound to this
  // node's id, like one made by `kyt grant add`.
  EXPECT_EQ(grants.rows.front(), (store::GrantRow{"spawn-shell", "scout", id, "gated"}));
  // Run without a terminal, so passing shows that the stored grant decided it. The id is gated-1
  // because the spawn the person approved took gated-0.
  auto quiet = shell({"spawn", "gated"});
  EXPECT_TRUE(quiet.exited_with(0)) << quiet.describe();
  EXPECT_TRUE(quiet.err.starts_with("SHELL_SPAWNED:gated-1 ")) << quiet.err;
}

// The local cmd, drive and relink of an instance on this node: refusals,
// the delivery report, the drive's two outcomes and relink's.
TEST_F(ShellCommands, LocalCmdDriveAndRelink) {
  // Declares a vocabulary of one op, `restart` with at most one argument, and one drive type,
  // `key`. The refusals below quote these lists back.
  add_adapter("box",
              "[shell.capabilities.restart]\nargs = [\"mode\"]\n[shell.drive]\ntypes = [\"key\"]\n");
  ASSERT_TRUE(shell({"spawn", "box", "--alias", "main"}).exited_with(0));
  const std::string root = (kyt.kyt_home() / "ulkery").string();

  // The reference is the alias, the report names the id box-0. The shell is not online, so the
  // command waits in its spool.
  auto queued = cmd({"main", "restart", "soft"});
  EXPECT_TRUE(queued.exited_with(0)) << queued.describe();
  EXPECT_EQ(queued.err, "SHELL_SPOOLED:box-0 op=restart (relay drain: api poll --link)\n");
  auto unknown_op = cmd({"main", "launch"});
  EXPECT_TRUE(unknown_op.exited_with(1)) << unknown_op.describe();
  EXPECT_EQ(unknown_op.err,
            "SHELL_CMD_REFUSED:box-0: unknown op 'launch' \u2014 the shell's vocabulary is [restart]\n");
  auto too_many = cmd({"main", "restart", "a", "b"});
  EXPECT_EQ(too_many.err, "SHELL_CMD_REFUSED:box-0: op 'restart' takes at most 1 arg(s) [mode], got 2\n");
  auto missing = cmd({"nope", "restart"});
  EXPECT_TRUE(missing.exited_with(1)) << missing.describe();
  EXPECT_EQ(missing.err, "NO_SHELL:nope: no such instance for scout\n");
  // One row, from `restart soft`. The unknown op and the call with too many arguments were refused
  // before anything was stored.
  EXPECT_EQ(store::Spool::pending_rows(kyt.kyt_home() / "ulkery" / "scout" / "shells" / "box-0")->size(), 1u);

  // Spawned but not yet bound: offline, so a drive is dropped.
  auto dropped = shell({"drive", "main", "--type", "key", "x"});
  EXPECT_TRUE(dropped.exited_with(0)) << dropped.describe();
  // The first drive starts the daemon, which may say so first.
  EXPECT_TRUE(dropped.err.ends_with("DRIVE_DROPPED:box-0 type=key (shell offline \u2014 drive is never spooled)\n"))
      << dropped.err;
  // The instance is still offline, yet this is a failure with exit 1 and not a drop with exit 0:
  // the type is checked against the vocabulary before the shell's status matters.
  auto bad_type = shell({"drive", "main", "--type", "mouse", "x"});
  EXPECT_TRUE(bad_type.exited_with(1)) << bad_type.describe();
  EXPECT_EQ(bad_type.err,
            "SHELL_DRIVE_FAIL:main: unknown drive-type 'mouse' \u2014 the shell's drive vocabulary is [key]\n");
  auto no_drive_target = shell({"drive", "nope", "--type", "key", "x"});
  EXPECT_EQ(no_drive_target.err, "NO_SHELL:nope: no such instance for scout\n");

  // Relinking starts a process for the same instance, so the id stays box-0, and the status stays
  // offline until the shell binds.
  auto relinked = shell({"relink", "main"});
  EXPECT_TRUE(relinked.exited_with(0)) << relinked.describe();
  EXPECT_TRUE(relinked.err.starts_with("SHELL_RELINKED:box-0 owner=scout pid=")) << relinked.err;
  EXPECT_TRUE(relinked.err.ends_with(" status=offline (online at bind)\n")) << relinked.err;

  // Bound: online now; the drive is parked and relink has nothing to do.
  auto info = store::ShellInfo::read(kyt.kyt_home() / "ulkery" / "scout" / "shells" / "box-0");
  ASSERT_TRUE(info);
  // The adapter's `sleep` does not bind, so the test writes the status itself. Reading the record
  // first and changing one field keeps the rest of it as the relink left it.
  info->status = "online";
  ASSERT_TRUE(store::ShellInfo::write(kyt.kyt_home() / "ulkery" / "scout" / "shells" / "box-0", *info));
  // The same drive as the dropped one, now with the shell online. The daemon is already running
  // from that earlier drive, so the whole of standard error can be compared.
  auto driven = shell({"drive", "main", "--type", "key", "x"});
  EXPECT_TRUE(driven.exited_with(0)) << driven.describe();
  EXPECT_EQ(driven.err, "SHELL_DRIVEN:box-0 type=key (latest-wins slot; drains via api drive-poll --link)\n");
  auto online = shell({"relink", "main"});
  EXPECT_TRUE(online.exited_with(1)) << online.describe();
  EXPECT_EQ(online.err, "SHELL_ALREADY_ONLINE:box-0: relink is the online switch \u2014 nothing to do\n");
}

// A command to a shell that takes its commands on standard input is written
// there by the daemon at once (by this command, or by the daemon's delivery
// as the shell came up); the command prints its one outcome line and nothing
// of the broker connection it used.
TEST_F(ShellCommands, StdinCmdPrintsOnlyItsOutcome) {
  // `command_receipt` is a plain key of `[shell]`, so it has to come before the
  // `[shell.capabilities.on]` table opens.
  add_adapter("lamp", "command_receipt = \"stdin\"\n[shell.capabilities.on]\nargs = [\"level\"]\n");
  ASSERT_TRUE(shell({"spawn", "lamp"}).exited_with(0));
  auto sent = cmd({"lamp-0", "on", "4"});
  EXPECT_TRUE(sent.exited_with(0)) << sent.describe();
  // Either of two deliveries may win the race, so the line is judged by a helper and not compared
  // with one fixed text.
  EXPECT_TRUE(testing::stdin_sent("lamp-0", "on", sent.err)) << sent.err;
}

// A gated op: without a person it is refused or turned into a consent ask;
// a person's "once" spools it in the same run, "always" also stores the
// grant so the next run passes the gate unasked. An agent session is never
// asked.
TEST_F(ShellCommands, GatedCmdAsksAPersonAndSpoolsOnceApproved) {
  // The two ops differ in whether an approval can be stored. `deploy` is remembered, and its
  // `class_key` becomes the qualifier of the grant; `wipe` asks on each run and has no class.
  add_adapter("box", "[shell.capabilities.deploy]\nrequire_approval = \"remembered\"\nclass_key = \"ops\"\n"
                     "[shell.capabilities.wipe]\nrequire_approval = \"always\"\n");
  const std::string id = node();
  ASSERT_TRUE(shell({"spawn", "box"}).exited_with(0));
  const fs::path folder = kyt.kyt_home() / "ulkery" / "scout" / "shells" / "box-0";
  // Reads the spool afresh at each call, so its counts follow what the runs really stored: 0 after
  // the refusals, then 1, 2 and 3. A spool that cannot be read counts as 0.
  auto spooled = [&] { return store::Spool::pending_rows(folder).value_or(std::vector<store::PendingRow>{}).size(); };

  auto pending = cmd({"box-0", "deploy"}, {}, std::string("a\n"));
  EXPECT_TRUE(pending.exited_with(1)) << pending.describe();
  // The notice the line names exists: this machine's own, as it is in no
  // subnet.
  EXPECT_TRUE(pending.err.starts_with("CONSENT_NOTIF:" + id + ":")) << pending.err;
  EXPECT_TRUE(pending.err.ends_with("\nCONSENT_PENDING:shell-act:deploy: op 'deploy' is gated \u2014 answer the "
                                    "consent notif, or allow always: `kyt grant add shell-act:deploy scout "
                                    "--qualifier ops`\n"))
      << pending.err;
  // No consent notice comes with this refusal: the whole of standard error is this one line, since
  // an approval of `wipe` is not kept for a later run.
  auto required = cmd({"box-0", "wipe"}, {}, std::string("o\n"));
  EXPECT_TRUE(required.exited_with(1)) << required.describe();
  EXPECT_EQ(required.err, "SHELL_APPROVAL_REQUIRED:shell-act:wipe: op 'wipe' is gated \u2014 per-act approval is "
                          "interactive by definition (never persisted); re-run from a terminal\n");
  {
    // Having a terminal is not enough: in an agent session the op is refused just as it was from a
    // pipe.
    testing::TmuxKyt agent(kyt, {"shell", "cmd", "--owner", "scout", "box-0", "wipe"}, {{"KYT_AGENT_ID", "scout"}});
    ASSERT_TRUE(agent.wait_for("[exit 1]")) << agent.screen();
    EXPECT_NE(agent.screen().find("SHELL_APPROVAL_REQUIRED:shell-act:wipe:"), std::string::npos) << agent.screen();
  }
  // None of the three refused runs left a command behind to be delivered later.
  EXPECT_EQ(spooled(), 0u);
  {
    testing::TmuxKyt person(kyt, {"shell", "cmd", "--owner", "scout", "box-0", "wipe"});
    // The prompt offers no "always" for `wipe`, and the dash stands where the class would be
    // named.
    ASSERT_TRUE(person.wait_for("SHELL_ACT_APPROVAL:shell-act:wipe: op 'wipe' is gated (class \u2014) \u2014 approve? "
                                "[o]nce / [d]eny"))
        << person.screen();
    person.type_line("once");
    ASSERT_TRUE(person.wait_for("[exit 0]")) << person.screen();
    EXPECT_NE(person.screen().find("SHELL_SPOOLED:box-0 op=wipe (relay drain: api poll --link)"), std::string::npos)
        << person.screen();
  }
  EXPECT_EQ(spooled(), 1u);
  {
    testing::TmuxKyt person(kyt, {"shell", "cmd", "--owner", "scout", "box-0", "deploy"});
    ASSERT_TRUE(person.wait_for("approve? [o]nce / [a]lways / [d]eny")) << person.screen();
    // For `deploy` "always" is offered. It stores the grant and spools the command in one run, so
    // nothing has to be typed again.
    person.type_line("a");
    ASSERT_TRUE(person.wait_for("[exit 0]")) << person.screen();
    EXPECT_NE(person.screen().find("GRANT_ADD:shell-act:deploy:scout:ops"), std::string::npos) << person.screen();
  }
  EXPECT_EQ(spooled(), 2u);
  // No terminal here, so the grant alone lets the op through.
  auto granted = cmd({"box-0", "deploy"});
  EXPECT_TRUE(granted.exited_with(0)) << granted.describe();
  EXPECT_EQ(granted.err, "SHELL_SPOOLED:box-0 op=deploy (relay drain: api poll --link)\n");
  EXPECT_EQ(spooled(), 3u);
  const auto grants = store::GrantStore::load_from(kyt.kyt_home() / "identity" / "trust" / "grants.json").value();
  // One row although two ops were approved: the "once" given for `wipe` stored nothing. The row's
  // qualifier is the class `ops`, not the instance box-0.
  ASSERT_EQ(grants.rows.size(), 1u);
  EXPECT_EQ(grants.rows.front(), (store::GrantRow{"shell-act:deploy", "scout", id, "ops"}));
}

// The order of the first steps matters: the refusals that need a node without an identity come
// before `node()` mints one.
TEST_F(ShellCommands, GrantAddRevokeAndList) {
  // This node has no identity yet, but the answer is about the capability, so a reserved name is
  // refused before the identity is looked for.
  auto reserved = kyt.run({"grant", "add", "remote-exec", "bob"});
  EXPECT_TRUE(reserved.exited_with(1)) << reserved.describe();
  EXPECT_EQ(reserved.err,
            "GRANT_RESERVED: remote-exec is a deferred capability \u2014 its gate refuses unconditionally, so a grant "
            "row cannot take effect (nothing stored)\n");
  auto no_id = kyt.run({"grant", "add", "spawn-shell", "bob"});
  EXPECT_TRUE(no_id.exited_with(1)) << no_id.describe();
  EXPECT_EQ(no_id.err, "GRANT_NO_IDENTITY: this node has no identity yet (run a pairing or any daemon-starting "
                       "command first)\n");
  const std::string id = node();
  // The same command succeeds just below without `ULK_SESSION_ID`, so the session variable is the
  // sole cause of this refusal.
  auto agent = kyt.run({"grant", "add", "spawn-shell", "bob"}, {{"ULK_SESSION_ID", "s1"}});
  EXPECT_TRUE(agent.exited_with(1)) << agent.describe();
  EXPECT_EQ(agent.err,
            "GRANT_REFUSED: grants are given by a person \u2014 run `kyt grant add` outside an agent session\n");

  ASSERT_TRUE(kyt.run({"grant", "add", "spawn-shell", "bob"}).exited_with(0));
  // Adding a row that exists succeeds and changes nothing: the listing below shows it once. A
  // different qualifier makes a row of its own.
  ASSERT_TRUE(kyt.run({"grant", "add", "spawn-shell", "bob"}).exited_with(0));
  ASSERT_TRUE(kyt.run({"grant", "add", "spawn-shell", "bob", "--qualifier", "box"}).exited_with(0));
  auto listed = kyt.run({"grant", "list"});
  // A grant without a qualifier is listed with `*`.
  EXPECT_EQ(listed.out, "spawn-shell:bob:* @ " + id + "\nspawn-shell:bob:box @ " + id + "\n");
  // The trailing word filters by agent. `bob` has rows and `carol` none, so an empty result shows
  // that the filter works.
  auto json = kyt.run({"--json", "grant", "list", "carol"});
  EXPECT_EQ(json.out, "{\n  \"grants\": []\n}\n");
  auto none = kyt.run({"grant", "list", "carol"});
  EXPECT_EQ(none.out, "no grants (default-deny: ungranted capabilities escalate or refuse)\n");

  // Revoking with a qualifier removes the row with exactly that qualifier.
  auto exact = kyt.run({"grant", "revoke", "spawn-shell", "bob", "--qualifier", "box"});
  EXPECT_TRUE(exact.exited_with(0)) << exact.describe();
  EXPECT_EQ(exact.err, "GRANT_REVOKE:spawn-shell:bob:box\n");
  // The row for `box` is gone, and the `*` row, which is still there, is not taken in its place.
  auto missing = kyt.run({"grant", "revoke", "spawn-shell", "bob", "--qualifier", "box"});
  EXPECT_TRUE(missing.exited_with(1)) << missing.describe();
  EXPECT_EQ(missing.err, "GRANT_NOT_FOUND:spawn-shell:bob (nothing revoked)\n");
  // What remains is the `*` row of `bob`.
  EXPECT_EQ(store::GrantStore::load_from(kyt.kyt_home() / "identity" / "trust" / "grants.json").value().rows.size(), 1u);
}

// `grant add` takes only rows that read one way: a capability and a
// qualifier of printable text within 256 bytes, an agent that is an
// endpoint id. Nothing is stored for a refused row; a row stored by hand
// before still lists and can be revoked.
TEST_F(ShellCommands, GrantAddRefusesMalformedValues) {
  const std::string id = node();
  const fs::path grants = kyt.kyt_home() / "identity" / "trust" / "grants.json";
  fs::create_directories(grants.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the next line reads it. The agent `a:b` is one that `grant add` refuses, which is why the row
  // is written by hand.
  std::ofstream(grants) << R"({"rows":[{"capability":"spawn-shell","agent":"a:b","node":")" << id << R"("}]})";
  const std::string kept = testing::read_file(grants);
  // The two placeholders take the offending character and its position counted from 0: in `a:b`
  // the `:` is at 1, in `../x` the first `.` at 0. The text is built at run time, so the cases
  // pass it through `fmt::runtime`.
  const std::string bad_char =
      "endpoint id has a disallowed character {} at position {} (allowed: A-Z a-z 0-9 - _ and "
      "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)";
  // `args` follows `grant add`; `why` is the message between the `GRANT_INVALID: ` prefix and the
  // ` (nothing stored)` ending.
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  // 257 bytes is the shortest refused length; 256 is accepted further down. Values that are too
  // long are reported by size and not echoed, and control characters appear escaped, so the
  // message itself carries no raw escape sequence to the terminal.
  const std::vector<Case> cases{
      {{"", "bob"}, "capability must not be empty"},
      {{std::string(100'000, 'c'), "bob"}, "capability is 100000 bytes (at most 256)"},
      {{std::string(257, 'c'), "bob"}, "capability is 257 bytes (at most 256)"},
      {{"spawn\x1b[31mshell", "bob"},
       "capability \"spawn\\u{1b}[31mshell\": control characters and invalid UTF-8 are refused"},
      {{"spawn-shell", ""}, "agent \"\": endpoint id must not be empty"},
      {{"spawn-shell", "../x"}, "agent \"../x\": " + fmt::format(fmt::runtime(bad_char), "'.'", 0)},
      {{"spawn-shell", "a:b"}, "agent \"a:b\": " + fmt::format(fmt::runtime(bad_char), "':'", 1)},
      {{"spawn-shell", "b\nob"}, "agent \"b\\nob\": " + fmt::format(fmt::runtime(bad_char), "'\\n'", 1)},
      {{"spawn-shell", "bob", "--qualifier", ""}, "qualifier must not be empty"},
      {{"spawn-shell", "bob", "--qualifier", "box\x7f"},
       "qualifier \"box\\u{7f}\": control characters and invalid UTF-8 are refused"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"grant", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = kyt.run(args);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, "GRANT_INVALID: " + c.why + " (nothing stored)\n");
    // Comparing the bytes catches a rewrite of the file as well as an added row.
    EXPECT_EQ(testing::read_file(grants), kept);
  }

  // The longest values are taken, a capability with a ':' and a space too.
  const std::string longest(256, 'q');
  // The qualifier is exactly 256 bytes, the upper limit itself. The strict character set applies
  // to the agent, not to the capability.
  auto r = kyt.run({"grant", "add", "shell-act:run it", "bob", "--qualifier", longest});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "GRANT_ADD:shell-act:run it:bob:" + longest + "\n");
  // The hand-written row has no qualifier and lists as `*`. It keeps its place ahead of the new
  // one, so adding a grant preserved a row that would be refused today.
  EXPECT_EQ(kyt.run({"grant", "list"}).out,
            "spawn-shell:a:b:* @ " + id + "\nshell-act:run it:bob:" + longest + " @ " + id + "\n");
  // `revoke` does not apply the endpoint id rule of `grant add`; otherwise a row like this could
  // not be removed with the command.
  r = kyt.run({"grant", "revoke", "spawn-shell", "a:b"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "GRANT_REVOKE:spawn-shell:a:b:*\n");
}

// Files written by a command run as root through sudo in the invoking user's
// data home stay that user's: here from a `sudo -s` shell of theirs, whose
// SUDO_* the session's login uid backs.
TEST(SudoOwnership, TrustFilesWrittenUnderSudoStayTheInvokersOwn) {
  // Giving files to another user and setting the login uid both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::NobodyHome nobody;
  store::SubnetStore held;
  ASSERT_TRUE(held.create("lab"));
  fs::create_directories(nobody.home() / "identity");
  // Gives the command a subnet `lab` to detach from.
  ASSERT_TRUE(held.save_to(nobody.home() / "identity" / "subnet.json"));
  // Made by the user before (here by this test as root).
  ASSERT_EQ(::lchown((nobody.home() / "identity").c_str(), testing::kNobodyUid, testing::kNobodyUid), 0);
  // Hands over the files this test wrote as root; left as they are, they would fail the ownership
  // check at the end whatever the command did. `lchown` changes the entry itself, not the target
  // of a symbolic link.
  for (const auto& made : fs::directory_iterator(nobody.home() / "identity"))
    ASSERT_EQ(::lchown(made.path().c_str(), testing::kNobodyUid, testing::kNobodyUid), 0) << made.path();
  testing::ProcessOptions options;
  // Starts from a clean environment, so that the `SUDO_*` values and the home are those given here
  // and not ones inherited from whoever runs the tests.
  options.env = testing::apply_env(testing::clean_env(), {{"KYT_HOME", nobody.home().string()},
                                                           {"XDG_RUNTIME_DIR", nobody.runtime().string()},
                                                           {"HOME", nobody.user().string()},
                                                           {"SUDO_USER", "nobody"},
                                                           {"SUDO_UID", "65534"},
                                                           {"SUDO_GID", "65534"}});
  // The shell sets its own login uid and then replaces itself with the binary, which keeps that
  // uid. With `sh -c` the first word after the script is `$0`, here the path of the binary, and
  // the rest are `$@`. Exit 77 marks a failed write to `loginuid`, so it is not mistaken for a
  // failure of the command.
  auto r = testing::run_process({"/bin/sh", "-c", "echo 65534 > /proc/self/loginuid || exit 77; exec \"$0\" \"$@\"",
                                  testing::kyt_binary().string(), "subnet", "detach", "lab", "--save"},
                                 options);
  // Without the login uid the `SUDO_*` variables have nothing to back them, so the case cannot be
  // tested.
  if (r.exited_with(77)) GTEST_SKIP() << "the login uid cannot be set here";
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  std::error_code ec;
  std::size_t checked = 0;
  // Walks the whole home, so files the command created are checked along with those it rewrote.
  for (fs::recursive_directory_iterator it(nobody.home(), ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // `lstat` reports the owner of a symbolic link itself, matching the `lchown` above.
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testing::kNobodyUid) << it->path();
    ++checked;
  }
  // An error ends the walk quietly through `ec`, so the count is what shows that files were really
  // looked at.
  EXPECT_GE(checked, 4u);  // identity, subnet.json, attachment.json, daemon.json at least
}

}  // namespace
}  // namespace kyt
