/*
 * Exercises the shell acts in a temporary data home with real manifests, shell records, spools and
 * grants. The fixture registers adapters and writes shells for the owner bob with a chosen status
 * and token, which lets a test reach a given refusal without launching anything. The drive test
 * runs its own hub in a thread, and the relink test launches a real process that TearDown kills.
 */
#include "kyt-shell/shell_actions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kyt-broker/drive_hub.h"
#include "kyt-proto/sha256.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-ipc/drive_hub_client.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-runtime/shell_message.h"
#include "kyt-shell/link_token.h"
#include "kyt-shell/shell_files.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/spool.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"

namespace kyt::shell {
namespace {

namespace fs = std::filesystem;

// One op for each kind of gate: restart sets no approval and takes one argument, deploy accepts a
// remembered grant of class "ops", and wipe asks every time. The text opens with its own [shell]
// header because add_adapter appends it to the [adapter] table.
constexpr std::string_view kBox =
    "[shell]\nspawn = 'sh -c \"sleep 300\" {link_token}'\n"
    "[shell.capabilities.restart]\nargs = [\"mode\"]\n"
    "[shell.capabilities.deploy]\nrequire_approval = \"remembered\"\nclass_key = \"ops\"\n"
    "[shell.capabilities.wipe]\nrequire_approval = \"always\"\n"
    "[shell.drive]\ntypes = [\"key\", \"mouse\"]\n";

// A data home with registered shell adapters and shells of owner "bob".
class ShellActions : public ::testing::Test {
 protected:
  // Shells that were never launched have no pid file and are passed over. A launched one would
  // otherwise sleep on after the test.
  void TearDown() override {
    for (const auto& [id, info] : store::list_shells(root, "bob").value_or(std::vector<store::ShellInstance>{})) {
      if (auto pid = read_pid_file(store::shell_dir(root, "bob", id), kShellPidFile))
        platform::kill_process_tree(pid->pid);
    }
  }
  void add_adapter(const std::string& name, std::string_view shell_keys) {
    const fs::path dir = env.root() / "src" / name;
    fs::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before register_adapter reads the folder.
    std::ofstream(dir / "manifest.toml") << fmt::format(
        "[adapter]\nname = \"{}\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n{}", name,
        shell_keys);
    ASSERT_TRUE(runtime::register_adapter(store::adapters_dir(), dir, 1));
  }
  // A shell of `adapter` for bob with the given status and, unless empty,
  // a parked link token.
  std::string add_shell(const std::string& adapter, std::string_view status, std::string_view token,
                        std::optional<std::string_view> alias = std::nullopt) {
    // Creating a shell does not need its adapter to be registered, which is how a test gets a
    // shell with a missing adapter.
    auto name = store::create_shell(root, "bob", adapter, alias);
    EXPECT_TRUE(name);
    const fs::path folder = store::shell_dir(root, "bob", *name);
    // Reads the record back and changes the status alone, so the other fields stay as create_shell
    // wrote them.
    auto info = store::ShellInfo::read(folder);
    info->status = status;
    EXPECT_TRUE(store::ShellInfo::write(folder, *info));
    if (!token.empty()) {
      EXPECT_TRUE(write_link_token(folder, token));
    }
    return *name;
  }
  std::vector<store::PendingRow> spool(const std::string& name) {
    return store::Spool::pending_rows(store::shell_dir(root, "bob", name)).value_or(std::vector<store::PendingRow>{});
  }
  // Folds success and refusal into one text, so a table can hold both. The success text carries
  // the resolved instance name, which shows where an alias led.
  static std::string kind_of(const std::expected<CommandQueued, ShellLinkError>& r) {
    if (r) return "queued at " + r->name;
    return r.error().message();
  }

  // Members are initialised in this order: the environment is built, then entered, and only then
  // is the root path asked for. Moving root up would take the path before the test environment is
  // in force.
  kyt::testing::KytEnv env;
  kyt::testing::ScopedEnv scope = env.enter();
  fs::path root = store::ulkery_dir();
};

TEST(ShellLinkErrorText, RefusalTexts) {
  using E = ShellLinkError;
  // Vocabulary and Failed pass their text through unchanged; the others have a fixed wording, with
  // the adapter or op name filled in where there is one.
  const std::pair<E, std::string_view> cases[] = {
      {E{E::NoSuchInstance{}}, "no such instance for that owner"},
      {E{E::AdapterInactive{"box"}}, "adapter box is not registered/active"},
      {E{E::HttpNotImplemented{}}, "command_receipt=http is not implemented yet"},
      {E{E::NoLinkToken{}}, "no link token parked (never launched)"},
      {E{E::Vocabulary{"bad op"}}, "bad op"},
      {E{E::Failed{"spool: x"}}, "spool: x"},
      {E{E::AlreadyOnline{}}, "already online \u2014 relink is the online switch"},
      {E{E::NeedsApproval{{"shell-act:reboot", "bob", "", std::nullopt}, true}},
       "op 'shell-act:reboot' needs approval (ungranted)"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST_F(ShellActions, CommandRefusalsComeInOrderAndAQueuedCommandIsSigned) {
  add_adapter("box", kBox);
  add_adapter("web", "[shell]\nspawn = 'sleep 300'\ncommand_receipt = \"http\"\n");
  const std::string token = mint_link_token();
  const std::string box = add_shell("box", "online", token, "main");
  // Has a valid adapter and gets a valid op below, so the missing token is the only thing left to
  // refuse.
  const std::string untokened = add_shell("box", "offline", "");
  const std::string web = add_shell("web", "online", "");  // http is refused before the token is missed
  // Online and with a token, yet its adapter "gone" was never registered, so resolving the target
  // fails.
  const std::string orphan = add_shell("gone", "online", token);

  struct Case {
    std::string owner, ref, op;
    std::vector<std::string> args;
    std::string want;
  };
  // The refusals run before the one command that is accepted, and the spool is read only
  // afterwards. A refusal that queued something for box would show up as a second row.
  const std::vector<Case> cases = {
      {"bob", "nope", "restart", {"x"}, "no such instance for that owner"},
      {"../x", box, "restart", {"x"}, "no such instance for that owner"},
      {"bob", "../" + box, "restart", {"x"}, "no such instance for that owner"},
      {"bob", orphan, "restart", {"x"}, "adapter gone is not registered/active"},
      {"bob", web, "restart", {}, "command_receipt=http is not implemented yet"},
      {"bob", untokened, "restart", {"x"}, "no link token parked (never launched)"},
      {"bob", box, "launch", {}, "unknown op 'launch' \u2014 the shell's vocabulary is [deploy, restart, wipe]"},
      {"bob", "main", "restart", {"soft"}, "queued at " + box},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kind_of(send_shell_command(root, c.owner, c.ref, c.op, c.args)), c.want) << c.owner << " " << c.ref;

  const auto rows = spool(box);
  ASSERT_EQ(rows.size(), 1u);
  // The positional "soft" becomes the value of "mode", the one argument name restart declares.
  const std::string event = runtime::render_shell_command_event("bob", "restart", *json::parse(R"({"mode":"soft"})"));
  const auto key = shell_message_key(token);
  // A spool row is the hex digest, one space, then the event. The digest covers the event alone,
  // under the key made from the shell's token.
  EXPECT_EQ(rows[0].body, proto::hmac_sha256_hex(key, event) + " " + event);
  EXPECT_TRUE(spool(untokened).empty());
}

TEST_F(ShellActions, GatedOpsNeedAGrantOrAPersonEveryTime) {
  add_adapter("box", kBox);
  const std::string box = add_shell("box", "online", mint_link_token());
  // Read the same way as send_shell_command reads it, so the expected request matches whether or
  // not this node has an id.
  const std::string node = store::local_node_id_hex().value_or("");

  auto remembered = send_shell_command(root, "bob", box, "deploy", {});
  ASSERT_FALSE(remembered);
  // Points into the error held by the result above, so that result must stay alive while ask is
  // used.
  auto* ask = std::get_if<ShellLinkError::NeedsApproval>(&remembered.error().reason);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->request, (ConsentRequest{"shell-act:deploy", "bob", node, "ops"}));
  EXPECT_TRUE(ask->remembered);
  EXPECT_EQ(remembered.error().message(), "op 'shell-act:deploy' needs approval (ungranted)");

  // A grant for the op's class lets the remembered op through, never the
  // always op; a grant without the qualifier matches nothing.
  ASSERT_TRUE(store::GrantStore::update([&](store::GrantStore& g) {
    // Lacks the class key "ops" that deploy asks with, so the next deploy is still refused.
    g.grant("shell-act:deploy", "bob", node, std::nullopt);
    // wipe has no class key, so this grant does fit its request. The refusal further down
    // therefore comes from the approval kind and not from a mismatch.
    g.grant("shell-act:wipe", "bob", node, std::nullopt);
    return true;
  }));
  EXPECT_FALSE(send_shell_command(root, "bob", box, "deploy", {}));
  ASSERT_TRUE(store::GrantStore::update(
      [&](store::GrantStore& g) { return g.grant("shell-act:deploy", "bob", node, std::string("ops")); }));
  EXPECT_EQ(kind_of(send_shell_command(root, "bob", box, "deploy", {})), "queued at " + box);
  auto always = send_shell_command(root, "bob", box, "wipe", {});
  ASSERT_FALSE(always);
  ask = std::get_if<ShellLinkError::NeedsApproval>(&always.error().reason);
  ASSERT_NE(ask, nullptr);
  EXPECT_FALSE(ask->remembered);
  // Only the granted deploy has been queued so far; the refused calls left nothing behind.
  EXPECT_EQ(spool(box).size(), 1u);

  // A person's approval of this one act lets it past the gate, not past the
  // vocabulary.
  EXPECT_EQ(kind_of(send_shell_command(root, "bob", box, "wipe", {}, GatePass::ApprovedOnce)), "queued at " + box);
  // wipe declares no arguments, so "extra" fails the vocabulary check despite the approval.
  EXPECT_FALSE(send_shell_command(root, "bob", box, "wipe", {"extra"}, GatePass::ApprovedOnce));
  EXPECT_EQ(spool(box).size(), 2u);
}

TEST_F(ShellActions, DriveParksOnlyForAnOnlineShellAndOnlyKnownTypes) {
  add_adapter("box", kBox);
  // The hub's address lies in the test's own runtime folder and is passed to each call, so
  // drive_shell does not look up the daemon's socket.
  const daemon::SocketAddr hub_addr{env.runtime_dir(), proto::socket_names_for(env.kyt_home()).drive};
  auto hub = std::make_shared<daemon::DriveHub>();
  std::thread server([&] { (void)daemon::serve_drive_hub(hub_addr, hub); });
  server.detach();
  // The server starts in another thread; without this wait the first write could come before it
  // listens.
  ASSERT_TRUE(kyt::testing::eventually([&] { return hub_addr.connect().has_value(); }));
  const std::string token = mint_link_token();
  const std::string online = add_shell("box", "online", token, "main");
  // Has a token like the online shell, so the drop below can only come from its status.
  const std::string offline = add_shell("box", "offline", token);

  auto unknown = drive_shell(root, "bob", "main", "Key", "a", hub_addr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown drive-type 'Key' \u2014 the shell's drive vocabulary is [key, mouse]");

  auto dropped = drive_shell(root, "bob", offline, "key", "a", hub_addr);
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(*dropped, (DriveOutcome{true, offline, "key"}));
  EXPECT_FALSE(hub->parked("bob", offline));

  // Addressed by alias, but the frame is parked under the instance name, which the checks below
  // use.
  auto parked = drive_shell(root, "bob", "main", "mouse", "up", hub_addr);
  ASSERT_TRUE(parked) << parked.error().message();
  EXPECT_EQ(*parked, (DriveOutcome{false, online, "mouse"}));
  // The hub answers no write: the frame is there once the hub has read it.
  ASSERT_TRUE(kyt::testing::eventually([&] { return hub->parked("bob", online); }));
  // Taking the frame needs the shell's token as well as its name, and gives back the rendered
  // event unchanged.
  auto taken = daemon::drive_hub_take(hub_addr, "bob", online, token);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, runtime::render_drive_event("bob", "mouse", "up"));
}

TEST_F(ShellActions, RelinkRelaunchesAnOfflineShellWithAFreshToken) {
  add_adapter("box", kBox);
  // No process stands behind this shell: the status in its record is all that relink_shell looks
  // at before refusing.
  const std::string online = add_shell("box", "online", "t1");
  const std::string offline = add_shell("box", "offline", "t2", "main");

  auto again = relink_shell(root, "bob", online);
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::holds_alternative<ShellLinkError::AlreadyOnline>(again.error().reason));
  // The refusal comes before the launch, so the token already parked is kept.
  EXPECT_EQ(read_link_token(store::shell_dir(root, "bob", online)), "t1");

  auto relinked = relink_shell(root, "bob", "main");
  ASSERT_TRUE(relinked) << relinked.error().message();
  EXPECT_EQ(relinked->name, offline);
  // The pid file must name the returned process; TearDown also relies on it to kill the program.
  const auto recorded = read_pid_file(store::shell_dir(root, "bob", offline), kShellPidFile);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->pid, relinked->pid);
  const auto token = read_link_token(store::shell_dir(root, "bob", offline));
  ASSERT_TRUE(token);
  // The launch replaced the parked token, so "t2" is no longer the one on file.
  EXPECT_NE(*token, "t2");
}

}  // namespace
}  // namespace kyt::shell
