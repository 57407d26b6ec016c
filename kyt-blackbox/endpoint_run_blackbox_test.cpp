// `kyt endpoint run` bringing a harness up under the real daemon, and
// messages typed into it by the adapter's translation binary.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kyt-cli/messaging_roads.h"
#include "kyt-delivery/endpoint_injection.h"
#include "kyt-delivery/shell_delivery.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/spool.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using kyt::testing::ProcessResult;

// The hosted program writes what it reads (a line at a time, from its
// terminal) into <data home>/received-<id>.txt.
constexpr std::string_view kHost = "#!/bin/sh\nexec cat > \"$KYT_HOME/received-$1.txt\"\n";
// Types every message's envelope (without its final line feed) and Enter.
constexpr std::string_view kTyper =
    "#!/bin/sh\n"
    "while IFS= read -r line; do\n"
    "  case \"$line\" in\n"
    "    '{\"type\":\"event\"'*)\n"
    "      printf '%s\\n' \"$line\" | sed 's/^{\"type\":\"event\",\"envelope\":\\(.*\\)\\\\n\"}$/{\"text\":\\1\"}/'\n"
    "      printf '%s\\n' '{\"key\":\"enter\"}' '{\"commit\":true}' ;;\n"
    "  esac\n"
    "done\n";

using kyt::testing::read_file;

// The last line of a text, with its line feed (the daemon's start-up lines
// may come before it).
std::string last_line(const std::string& text) {
  const auto at = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
  return at == std::string::npos ? text : text.substr(at + 1);
}

class EndpointRun : public kyt::testing::KytTest {
 protected:
  const kyt::testing::EnvOverrides env_{{"KYT_FORCE_LAUNCH_RUNG", "injob"},
                                        {"KYT_DISABLE_IPV4", "1"},
                                        {"KYT_DISABLE_IPV6", "1"},
                                        {"KYT_INJECT_SETTLE_MS", "0"},
                                        {"NO_COLOR", "1"}};

  void TearDown() override {
    (void)kyt.run({"daemon", "stop", "--force"}, env_);
    const std::string pid_text = read_file(kyt.kyt_home() / "daemon.pid");
    if (!pid_text.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid_text)));
  }
  ProcessResult run(const Args& args, std::optional<std::string> stdin_text = std::nullopt) {
    return kyt.run(args, env_, std::move(stdin_text));
  }
  fs::path write(const std::string& rel, std::string_view text, bool executable = false) {
    const fs::path p = src_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
    return p;
  }
  // Registers an adapter `name` of `kind` whose session runs the host
  // script with the typing binary (none when `typed` is false).
  void add_adapter(const std::string& name, const std::string& kind = "harness", bool typed = true) {
    const std::string shell = kind == "shell" ? "[shell]\nspawn = \"sh\"\n" : "";
    const std::string typer = typed ? "[message-idle-translation-binary]\ncommand = \"typer.sh\"\n" : "";
    write(name + "/manifest.toml", "[adapter]\nname = \"" + name + "\"\nkind = \"" + kind +
                                       "\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.1\"\n\n" + shell +
                                       "[session.self]\ncommand = \"host.sh {id}\"\n\n" + typer);
    write(name + "/host.sh", kHost, true);
    write(name + "/typer.sh", kTyper, true);
    auto r = run({"adapter", "add", (src_.path() / name).string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  fs::path perch(const std::string& id) const { return kyt.kyt_home() / "ulkery" / id; }
  fs::path received(const std::string& id) const { return kyt.kyt_home() / ("received-" + id + ".txt"); }
  // What the harness's hooks do once it runs: online, controllable, ready
  // and idle. Under the perch lock, as the broker's own marks are written.
  void bind_as_hooks_would(const std::string& id) {
    const fs::path p = perch(id);
    {
      auto lock = store::lock_info(p);
      ASSERT_TRUE(lock);
      auto info = store::read_info_json(p);
      ASSERT_TRUE(info);
      info->status = "online";
      info->controllable = true;
      ASSERT_TRUE(store::InfoJson::write(p, *info));
    }
    std::ofstream(p / "ready").put('\n');
    set_idle(id, true);
  }
  void set_idle(const std::string& id, bool idle) {
    if (idle) std::ofstream(perch(id) / ".idle").put('\n');
    else fs::remove(perch(id) / ".idle");
  }
  // Polls (up to 20 s) until the hosted program has received `want`.
  std::string received_when(const std::string& id, const std::string& want) {
    std::string got;
    for (int i = 0; i < 400; ++i) {
      got = read_file(received(id));
      if (got == want) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }
  kyt::testing::TempDir src_;
};

TEST_F(EndpointRun, HostedProgramReceivesSentMessagesTypedInAndLaterDrains) {
  add_adapter("echoer");
  auto r = run({"endpoint", "run", "--adapter", "echoer", "--id", "ep1", "--start"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.err.find("ENDPOINT_RUN:ep1 adapter=echoer session="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nENDPOINT_RUN_STARTED:ep1 (attach with kyt rc ep1)\n"), std::string::npos) << r.err;

  // The skeleton, before the harness binds.
  auto info = store::read_info_json(perch("ep1"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "ep1");
  EXPECT_EQ(info->state, "live_agent");
  EXPECT_EQ(info->session_id, "");
  EXPECT_EQ(info->adapter, "echoer");
  EXPECT_EQ(info->home_subnet, std::nullopt);  // this node has no subnet
  EXPECT_FALSE(info->started.empty());

  // A second run spawns nothing.
  r = run({"endpoint", "run", "--adapter", "echoer", "--id", "ep1", "--start"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err,
            "ENDPOINT_ALREADY_LIVE:ep1 (a live session is already running; attach with kyt rc ep1 — not spawning a "
            "duplicate)\n");

  // Running but not bound; bound, ready and alive once the hooks ran.
  r = run({"daemon", "status"});
  EXPECT_NE(r.out.find("\n  ep1                          live_agent     ready=false alive=false  UNBOUND\n"),
            std::string::npos)
      << r.out;
  bind_as_hooks_would("ep1");
  r = run({"daemon", "status"});
  EXPECT_NE(r.out.find("\n  ep1                          live_agent     ready=true alive=true\n"), std::string::npos)
      << r.out;
  r = run({"send", "ep1", "--from", "t"}, "hi\n");
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "SENT:ep1\n");
  const std::string first = "<EVENT type=\"msg\" from=\"t\">hi</EVENT>\n";
  EXPECT_EQ(received_when("ep1", first), first);

  // Busy: spooled, and typed in by the next drain once idle again.
  set_idle("ep1", false);
  r = run({"send", "ep1", "--from", "t"}, "second\n");
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "QUEUED:ep1\n");
  set_idle("ep1", true);
  {
    // The drain as `send` runs it: its outcome line is the command's only
    // one, and what the drain did is in the daemon log.
    auto scope = kyt.enter();
    ::testing::internal::CaptureStderr();
    const std::size_t drained = cli::messaging_roads().drain_spool_to_endpoint("ep1");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(drained, 1u);
    EXPECT_NE(read_file(kyt.kyt_home() / "logs" / "daemon.stderr.log")
                  .find("\nIDLE_PARKED_DRAIN:ep1: injected 1 parked message(s) via translation binary\n"),
              std::string::npos);
    auto pending = store::Spool::pending_count(perch("ep1"));
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, 0);
  }
  const std::string all = first + "<EVENT type=\"msg\" from=\"t\">second</EVENT>\n";
  EXPECT_EQ(received_when("ep1", all), all);
}

TEST_F(EndpointRun, WhatTheDrainOfASendDidToMessagesIsInTheDaemonLog) {
  // No typing binary: nothing can be typed in, so the drain that `send` runs
  // drops the ephemeral message it just stored.
  add_adapter("mute", "harness", false);
  auto r = run({"endpoint", "run", "--adapter", "mute", "--id", "ep1", "--start"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  bind_as_hooks_would("ep1");
  r = run({"send", "ep1", "--from", "t", "--ephemeral"}, "gone\n");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err.find("IDLE_PARKED_DRAIN"), std::string::npos) << r.err;
  auto pending = store::Spool::pending_count(perch("ep1"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 0);
  EXPECT_NE(read_file(kyt.kyt_home() / "logs" / "daemon.stderr.log")
                .find("\nIDLE_PARKED_DRAIN:ep1: evaporated 1 ephemeral message(s) (no carrier)\n"),
            std::string::npos);
}

TEST_F(EndpointRun, RefusalsBeforeAnySpawn) {
  add_adapter("echoer");
  add_adapter("shelly", "shell");
  struct Case {
    Args args;
    int exit;
    std::string err_start;
  };
  const std::vector<Case> cases{
      {{"--adapter", "echoer", "--id", "a:b"}, 2, "INVALID_ID:a:b: "},
      {{"--id", "a@b"}, 2, "INVALID_ID:a@b: "},
      {{"--adapter", "nope", "--id", "e1"}, 1,
       "ENDPOINT_RUN_ADAPTER_UNREGISTERED:nope: not an active registered harness adapter / valid profile on this "
       "node ("},
      {{"--adapter", "shelly", "--id", "e1"}, 1,
       "ENDPOINT_RUN_NOT_HARNESS:shelly: not a kind=\"harness\" adapter — `endpoint run` brings up harness endpoints "
       "(shells use `shell spawn`)\n"},
      // Without a full target the picker opens, which needs a terminal.
      {{"--adapter", "echoer"}, 1, "PICKER_TTY_FAIL: "},
      {{"--id", "fresh"}, 1, "PICKER_TTY_FAIL: "},
  };
  for (const Case& c : cases) {
    Args args{"endpoint", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_TRUE(r.exited_with(c.exit)) << r.describe();
    EXPECT_TRUE(last_line(r.err).starts_with(c.err_start)) << r.err;
  }
  EXPECT_FALSE(fs::exists(perch("e1")));
}

TEST_F(EndpointRun, SubnetChoiceAndRecordsThatAreNotOverwritten) {
  add_adapter("echoer");
  // Not a member of any subnet.
  auto r = run({"endpoint", "run", "--adapter", "echoer", "--id", "e2", "--subnet", "lab", "--start"});
  EXPECT_TRUE(r.exited_with(2)) << r.describe();
  EXPECT_EQ(last_line(r.err),
            "ENDPOINT_RUN_NOT_MEMBER:e2: not a member of subnet 'lab' — cannot home an endpoint there (kyt subnet "
            "list)\n");
  EXPECT_FALSE(fs::exists(perch("e2")));

  // A record that does not read is left alone.
  fs::create_directories(perch("e3"));
  std::ofstream(perch("e3") / "info.json") << "{not json";
  r = run({"endpoint", "run", "--adapter", "echoer", "--id", "e3", "--start"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_TRUE(r.err.find("ENDPOINT_RUN_SKELETON_FAIL:e3: ") != std::string::npos) << r.err;
  EXPECT_EQ(read_file(perch("e3") / "info.json"), "{not json");

  // --id alone runs with the recorded adapter; a provisional resume id with
  // no harness-reported session on record starts fresh.
  r = run({"endpoint", "run", "--adapter", "echoer", "--id", "e4", "--start"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  r = run({"endpoint", "run", "--id", "e4", "--resume", "0123456789abcdef", "--start"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.err.find("RESUME_NO_HARNESS_SESSION:e4: no harness-reported session to resume (only a "
                                "spawn provisional on record) — starting a FRESH session\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("ENDPOINT_ALREADY_LIVE:e4 "), std::string::npos) << r.err;

  // Without --start the live session is attached to; this daemon has no
  // network host (both address families off), so the attach cannot dial.
  r = run({"endpoint", "run", "--id", "e4"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_NE(r.err.find("RC_FAIL:e4: loopback dial: "), std::string::npos) << r.err;
}

TEST_F(EndpointRun, ShellDeliveryReachesTheRunningDaemonsShellSession) {
  auto r = run({"daemon", "start"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  auto scope = kyt.enter();
  const fs::path root = kyt.kyt_home() / "ulkery";
  const fs::path got = kyt.kyt_home() / "shell-got.txt";
  {
    auto name = proto::broker_socket_name();
    ASSERT_TRUE(name);
    auto client = daemon::BrokerClient::connect(*name);
    ASSERT_TRUE(client);
    proto::SpawnReq req;
    req.program = "sh";
    req.args = {"-c", "exec cat > " + got.string()};
    req.rows = 24;
    req.cols = 80;
    req.endpoint = "owner1/shells/sh1";
    ASSERT_TRUE(client->spawn(req));
  }
  ASSERT_TRUE(store::Spool::enqueue_default(store::shell_dir(root, "owner1", "sh1"), "", "echo one"));
  auto delivered = daemon::deliver_to_shell(root, "owner1", "sh1");
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 1u);
  std::string seen;
  for (int i = 0; i < 400 && seen != "echo one\n"; ++i) {
    seen = read_file(got);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen, "echo one\n");
  EXPECT_EQ(daemon::deliver_to_shell(root, "owner1", "sh1"), 0u);
}

// `kyt <args>` with standard input and standard error on a terminal that
// `answer` is typed into; everything the terminal showed, and the exit code.
std::pair<std::string, int> run_on_terminal(const kyt::testing::KytEnv& kyt, const kyt::testing::EnvOverrides& extra,
                                            const Args& args, const std::string& answer) {
  std::vector<std::string> argv{kyt::testing::kyt_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto overrides = kyt.overrides();
  for (const auto& [k, v] : extra) overrides[k] = v;
  std::vector<std::string> envs = kyt::testing::apply_env(kyt::testing::clean_env(), overrides);
  if (!kyt::testing::private_kyt_env(envs)) return {"", -1};
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  std::string shown;
  bool answered = false;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<std::size_t>(n));
    if (!answered && shown.find("[Y/n] ") != std::string::npos) {
      (void)!::write(master, answer.data(), answer.size());
      answered = true;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(EndpointRun, ANewEndpointOnANodeOfTwoSubnetsNeedsItsHomeChosen) {
  add_adapter("echoer");
  {
    auto scope = kyt.enter();
    store::SubnetStore subnets;
    ASSERT_TRUE(subnets.create("lab"));
    ASSERT_TRUE(subnets.create("home"));
    ASSERT_TRUE(subnets.save());
  }
  auto r = run({"endpoint", "run", "--adapter", "echoer", "--id", "m1", "--start"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(last_line(r.err),
            "MULTI_SUBNET_HOME:m1: this node holds 2 subnets (lab, home) — pass --subnet <name> (home is assigned "
            "at creation, no guessing)\n");
  EXPECT_FALSE(fs::exists(perch("m1")));

  auto [shown, code] = run_on_terminal(kyt, env_, {"endpoint", "run", "--adapter", "echoer", "--id", "m1", "--start"},
                                       " No \n");
  EXPECT_EQ(code, 0) << shown;
  EXPECT_NE(shown.find("Proposed endpoint:\r\n  id      = m1\r\n  adapter = echoer\r\n  home    = lab\r\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("MULTI_SUBNET_HOME:m1: cancelled — re-run with --subnet <name> (lab, home)"), std::string::npos)
      << shown;
  EXPECT_FALSE(fs::exists(perch("m1")));

  std::tie(shown, code) =
      run_on_terminal(kyt, env_, {"endpoint", "run", "--adapter", "echoer", "--id", "m1", "--start"}, "\n");
  EXPECT_EQ(code, 0) << shown;
  auto info = store::read_info_json(perch("m1"));
  ASSERT_TRUE(info) << shown;
  EXPECT_EQ(info->home_subnet, "lab");

  // --subnet picks the home without a prompt, and the endpoint syncs there.
  r = run({"endpoint", "run", "--adapter", "echoer", "--id", "m2", "--subnet", "home", "--start"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  info = store::read_info_json(perch("m2"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->home_subnet, "home");
  {
    auto scope = kyt.enter();
    EXPECT_EQ(store::VisibilityStore::load().sync_subnets["m2"], (std::vector<std::string>{"home"}));
  }

  // The most recently chosen home is proposed first; the recent project
  // folders keep folders only.
  r = run({"endpoint", "run", "--adapter", "echoer", "--id", "m3", "--start"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(last_line(r.err),
            "MULTI_SUBNET_HOME:m3: this node holds 2 subnets (home, lab) — pass --subnet <name> (home is assigned "
            "at creation, no guessing)\n");
  EXPECT_EQ(read_file(kyt.kyt_home() / "recent_home_subnets"), "home\nlab");
  const std::string folders = read_file(kyt.kyt_home() / "recent_home");
  EXPECT_EQ(folders.find("lab"), std::string::npos) << folders;
  EXPECT_EQ(folders, fs::current_path().string());
}

}  // namespace
}  // namespace kyt::cli
