// Acting on a shell another node hosts: `kyt shell cmd|drive|relink
// <shell>@<node>` on B through the real asking road, A's stream dispatcher
// and its shell actions, and a peer speaking the shell-link records on B's
// broker for requests the command line never sends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-identity/access_store.h"
#include "kyt-ipc/drive_hub_client.h"
#include "kyt-remote/stream_clients.h"
#include "kyt-runtime/shell_message.h"
#include "kyt-shell/link_token.h"
#include "kyt-shell/shell_files.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/shell_info_store.h"
#include "kyt-store/spool.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::DaemonHome;

constexpr std::string_view kCapabilities =
    "[shell.capabilities.restart]\nargs = [\"mode\"]\n"
    "[shell.capabilities.deploy]\nrequire_approval = \"remembered\"\n"
    "[shell.drive]\ntypes = [\"key\"]\n";

// A and B paired in subnet "home"; bob's perch on A holds shells of three
// adapters: box (persistent), tmp, and pipe (fed through its standard input
// in A's broker).
class ShellLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
    ASSERT_NO_FATAL_FAILURE(testing::start_paired_on_loopback(a, b));
    a_id = a.id();
    b_id = b.id();
    ASSERT_NO_FATAL_FAILURE(add_adapter("box", "persistent = true\n"));
    ASSERT_NO_FATAL_FAILURE(add_adapter("tmp", ""));
    ASSERT_NO_FATAL_FAILURE(add_adapter("pipe", "command_receipt = \"stdin\"\n", "sh -c \"cat\""));
    // Persistent and fed through its standard input, but its program is
    // missing: it can be neither woken nor fed.
    ASSERT_NO_FATAL_FAILURE(
        add_adapter("dud", "persistent = true\ncommand_receipt = \"stdin\"\n", "/nonexistent/shell-program"));
    ASSERT_TRUE(a.run({"ready", "bob", "--once"}).exited_with(0));
    ASSERT_TRUE(testing::eventually([&] {
      return testing::read_file(b.registry_dir() / "home.json").find("\"bob\"") != std::string::npos;
    })) << logs();
  }
  void TearDown() override {
    for (const auto& [id, info] : store::list_shells(perches(), "bob").value_or(std::vector<store::ShellInstance>{})) {
      if (auto pid = shell::read_pid_file(store::shell_dir(perches(), "bob", id), shell::kShellPidFile))
        platform::kill_process_tree(pid->pid);
    }
  }
  fs::path perches() const { return a.env.kyt_home() / "ulkery"; }
  void add_adapter(const std::string& name, std::string_view keys, std::string_view program = "sh -c \"sleep 300\"") {
    const fs::path dir = a.env.root() / "src" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml") << fmt::format(
        "[adapter]\nname = \"{}\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
        "[shell]\nspawn = '{} {{link_token}}'\n{}{}",
        name, program, keys, kCapabilities);
    auto r = a.run({"adapter", "add", dir.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  // A launched-once shell of bob's on A, without a running program.
  std::string add_shell(const std::string& adapter, std::string_view status,
                        std::optional<std::string_view> alias = std::nullopt) {
    auto name = store::create_shell(perches(), "bob", adapter, alias);
    EXPECT_TRUE(name);
    const fs::path folder = store::shell_dir(perches(), "bob", *name);
    auto info = store::ShellInfo::read(folder);
    info->status = status;
    EXPECT_TRUE(store::ShellInfo::write(folder, *info));
    EXPECT_TRUE(shell::write_link_token(folder, shell::mint_link_token()));
    return *name;
  }
  // `kyt shell <verb> --owner bob <shell>@<A> <args>` on B.
  testing::ProcessResult on_b(const std::string& verb, const std::string& shell, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"shell", verb, "--owner", "bob", shell + "@" + a_id};
    argv.insert(argv.end(), args.begin(), args.end());
    return b.run(argv);
  }
  std::vector<store::PendingRow> spool(const std::string& name) {
    return store::Spool::pending_rows(store::shell_dir(perches(), "bob", name))
        .value_or(std::vector<store::PendingRow>{});
  }
  std::string logs() const { return "A:\n" + a.log() + "B:\n" + b.log(); }

  DaemonHome a{"alpha"}, b{"beta"};
  std::string a_id, b_id;
};

TEST_F(ShellLinks, EveryActionAnswersFromTheHostingNode) {
  const std::string box = add_shell("box", "offline", "main");
  const std::string idle = add_shell("tmp", "offline");
  const std::string live = add_shell("tmp", "online");
  const std::string dud = add_shell("dud", "offline");
  auto spawned = a.run({"shell", "spawn", "pipe", "--owner", "bob"});
  ASSERT_TRUE(spawned.exited_with(0)) << spawned.describe();
  const std::string remote = " at " + a_id + ": ";

  struct Case {
    std::string verb, shell;
    std::vector<std::string> args;
    int code;
    std::string line;  // the whole line, or its start when it ends in "pid="
  };
  const std::vector<Case> cases = {
      {"cmd", idle, {"restart"}, 0, "SHELL_REMOTE:" + idle + remote + "spooled op=restart at " + idle},
      {"cmd",
       "main",
       {"restart", "soft"},
       0,
       "SHELL_REMOTE:main" + remote + "spooled op=restart at " + box + "; woke binary pid="},
      {"cmd",
       "pipe-0",
       {"restart"},
       0,
       "SHELL_REMOTE:pipe-0" + remote + "spooled op=restart at pipe-0; 1 frame(s) via stdin"},
      {"cmd",
       dud,
       {"restart"},
       0,
       "SHELL_REMOTE:" + dud + remote + "spooled op=restart at " + dud +
           "; wake failed: launch: broker spawn: spawn failed: failed to spawn a child under the pty: cannot run "
           "/nonexistent/shell-program: No such file or directory; stdin pending: no broker session for bob/shells/" +
           dud + " (shell offline?)"},
      {"cmd",
       live,
       {"deploy"},
       1,
       "SHELL_REMOTE_FAIL:" + live + remote +
           "op needs approval on the shell's node (shell-act:deploy); approve there, then re-drive"},
      {"cmd",
       live,
       {"launch"},
       1,
       "SHELL_REMOTE_FAIL:" + live + remote + "unknown op 'launch' \u2014 the shell's vocabulary is [deploy, restart]"},
      {"cmd", "nope", {"restart"}, 1, "NO_SHELL:nope: no such instance for bob at " + a_id},
      {"drive",
       live,
       {"--type", "key", "x"},
       0,
       "SHELL_REMOTE:" + live + remote + "drove " + live + " type=key (live slot, latest-wins)"},
      {"drive",
       idle,
       {"--type", "key", "x"},
       0,
       "SHELL_REMOTE:" + idle + remote + "dropped " + idle +
           " type=key (shell offline \u2014 drive never spools or wakes)"},
      {"relink", live, {}, 0, "SHELL_REMOTE:" + live + remote + "already online"},
      {"relink", idle, {}, 0, "SHELL_REMOTE:" + idle + remote + "relinked " + idle + " pid="},
  };
  for (const auto& c : cases) {
    auto r = on_b(c.verb, c.shell, c.args);
    EXPECT_TRUE(r.exited_with(c.code)) << r.describe() << logs();
    if (c.line.ends_with("pid="))
      EXPECT_TRUE(r.err.starts_with(c.line) && r.err.ends_with("\n")) << r.err;
    else
      EXPECT_EQ(r.err, c.line + "\n");
  }
  // The woken and the relinked shells run the programs whose ids came back.
  for (const auto& name : {box, idle}) {
    const auto pid = shell::read_pid_file(store::shell_dir(perches(), "bob", name), shell::kShellPidFile);
    ASSERT_TRUE(pid) << name;
  }
  // Only the accepted commands were queued; the gated op was not.
  EXPECT_EQ(spool(idle).size(), 1u);
  EXPECT_EQ(spool(box).size(), 1u);
  EXPECT_EQ(spool(dud).size(), 1u);  // still pending for the next launch
  EXPECT_TRUE(spool(live).empty());
}

// What another node sends reaches the shell as one event line: control
// characters in command arguments and drive payloads are gone.
TEST_F(ShellLinks, ControlCharactersFromThePeerNeverReachTheShell) {
  const std::string live = add_shell("tmp", "online");
  ASSERT_TRUE(on_b("cmd", live,
                   {"restart",
                    "a\x1b]0;x\x07"
                    "b\r"})
                  .exited_with(0));
  ASSERT_TRUE(on_b("drive", live, {"--type", "key", "up\x1b[A\x03"}).exited_with(0));
  const auto rows = spool(live);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body.find_first_of("\x1b\x07\r"), std::string::npos) << rows[0].body;
  const auto token = shell::read_link_token(store::shell_dir(perches(), "bob", live));
  ASSERT_TRUE(token);
  const daemon::SocketAddr hub(a.env.runtime_dir() / "kyt", proto::socket_names_for(a.env.kyt_home()).drive);
  // The hub answers no write: take until the frame has been read.
  std::optional<std::string> frame;
  ASSERT_TRUE(testing::eventually([&] {
    auto taken = daemon::drive_hub_take(hub, "bob", live, *token);
    if (taken && *taken) frame = **taken;
    return frame.has_value();
  }));
  EXPECT_EQ(*frame, runtime::render_drive_event("bob", "key", "up[A"));
  EXPECT_EQ(frame->find_first_of("\x1b\x03"), std::string::npos);
}

// A peer on B's broker: requests the command line never writes, and the
// owner's access list.
TEST_F(ShellLinks, BadRequestsAndTheAccessGate) {
  const std::string live = add_shell("tmp", "online");
  auto client = b.client();
  auto dialed = client.net_dial(a.dial_addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  std::uint64_t op = 7000;
  auto ask = [&](std::string owner, std::string action, std::vector<std::string> args) {
    auto answer = remote::exchange_shell_link(client, dialed->conn_id, {owner, live, action, args, "o1"}, ++op,
                                              proto::Minter::Cli);
    EXPECT_TRUE(answer) << answer.error().message;
    return answer.value_or(remote::ShellLinkAnswer{});
  };
  using K = remote::ShellLinkAnswer::Kind;
  EXPECT_EQ(ask("bob", "CMD", {"restart"}),
            (remote::ShellLinkAnswer{K::Other, "unknown shell-link action CMD (op o1)"}));
  EXPECT_EQ(ask("bob", "cmd", {}), (remote::ShellLinkAnswer{K::Other, "cmd action needs <op> [args\u2026]"}));
  EXPECT_EQ(ask("bob", "drive", {}), (remote::ShellLinkAnswer{K::Other, "drive action needs <drive-type> <payload>"}));
  EXPECT_EQ(ask("../x", "relink", {}), (remote::ShellLinkAnswer{K::NoShell, ""}));
  EXPECT_FALSE(fs::exists(a.env.kyt_home() / "x"));
  EXPECT_TRUE(spool(live).empty());

  // bob may now be reached only from some other node: B gets the end of the
  // stream and nothing is queued.
  fs::create_directories(a.identity() / "trust");
  ASSERT_TRUE(store::AccessStore::update_at(a.identity() / "trust" / "access.json", [](store::AccessStore& s) {
    s.grant_node("bob", std::string(64, 'c'));
    return true;
  }));
  EXPECT_EQ(ask("bob", "cmd", {"restart"}), (remote::ShellLinkAnswer{K::NoReply, ""}));
  auto refused = on_b("cmd", live, {"restart"});
  EXPECT_TRUE(refused.exited_with(1)) << refused.describe();
  EXPECT_EQ(refused.err,
            "SHELL_REMOTE_REFUSED:" + live + ": " + a_id + " closed the stream without a reply (access gate)\n");
  EXPECT_TRUE(spool(live).empty());
}

}  // namespace
}  // namespace kyt
