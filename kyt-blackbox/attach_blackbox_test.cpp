// The terminal attach client (`kyt rc`) against a real daemon: a hosted
// program spawned through the broker with an endpoint id, the client in a
// tmux pane, the screens read back exactly.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-blackbox/tmux_pane_test_support.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/eventually.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TmuxPane;

// Shows each line it reads as "got[...]" with control characters made
// visible; "on" first asks for mouse reports (1000 and 1006).
constexpr std::string_view kLineEcho =
    "stty -echo; echo ready; while IFS= read -r l; do [ \"$l\" = on ] && printf '\\033[?1000h\\033[?1006h'; "
    "printf 'got[%s]\\n' \"$l\" | cat -v; done";

class Attach : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override { start_daemon(); }

  // Spawns `program args` hosted by the broker for endpoint `id`, sized like
  // the panes below; its pid.
  std::uint32_t host(const std::string& id, const std::string& program, const std::vector<std::string>& args) {
    daemon::BrokerClient c = client();
    proto::SpawnReq spawn;
    spawn.program = program;
    spawn.args = args;
    spawn.rows = 24;
    spawn.cols = 80;
    spawn.endpoint = id;
    auto spawned = c.spawn(spawn);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().text());
    return spawned ? spawned->pid.value_or(0) : 0;
  }
  // cat, after a first line "ready": once a pane shows it, the attach has the
  // terminal in raw mode and keys typed go to the session.
  std::uint32_t host_cat(const std::string& id) { return host(id, "/bin/sh", {"-c", "echo ready; exec cat"}); }
  std::uint32_t host_sh(const std::string& id, std::string_view script) {
    return host(id, "/bin/sh", {"-c", std::string(script)});
  }
  std::string rc(const std::vector<std::string>& args) { return testing::kyt_command_line(kyt, args); }
  std::string rc_line(const std::vector<std::string>& args) {
    std::vector<std::string> all{"rc"};
    all.insert(all.end(), args.begin(), args.end());
    return rc(all);
  }
};

TEST(AttachWithoutDaemon, SaysSoAndStartsNone) {
  testing::KytEnv kyt;
  auto r = kyt.run({"rc", "e1"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err,
            "RC_FAIL:e1: The kyt daemon isn't running — nothing to attach to. Start it with `kyt daemon start`, then "
            "`kyt rc e1`.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(kyt.run({"daemon", "status"}).out.starts_with("daemon: running"));
}

TEST_F(Attach, TypingEchoesDetachKeepsTheSessionAndANewAttachRepaints) {
  if (!started_) return;
  host_cat("e1");
  std::string shown;
  {
    TmuxPane pane(rc_line({"e1"}));
    ASSERT_TRUE(pane.wait_for("ready")) << pane.last;
    pane.type("hello");
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_for("hello\nhello")) << pane.last;
    pane.keys({"C-b", "d"});
    ASSERT_TRUE(pane.wait_for("[exit 0]")) << pane.last;
    EXPECT_EQ(pane.screen(), "ready\nhello\nhello\n\n[detached — 'e1' still running]\n[exit 0]\n");
  }
  {
    TmuxPane pane(rc_line({"e1"}));
    ASSERT_TRUE(pane.wait_for("hello\nhello")) << pane.last;
    EXPECT_EQ(pane.screen(), "ready\nhello\nhello\n");
    pane.type("x");
    pane.keys({"C-b", "C-b"});
    pane.keys({"C-b", "d"});
    ASSERT_TRUE(pane.wait_for("[exit 0]")) << pane.last;
  }
}

TEST_F(Attach, ViewerForwardsNothingAndLeavesOnCtrlC) {
  if (!started_) return;
  host_cat("e1");
  TmuxPane control(rc_line({"e1"}));
  // The pane's shell survives the Ctrl-C to print the exit code.
  TmuxPane viewer("trap true INT; " + rc_line({"e1", "--view"}));
  ASSERT_TRUE(control.wait_for("ready")) << control.last;
  ASSERT_TRUE(viewer.wait_for("ready")) << viewer.last;
  control.type("one");
  control.keys({"Enter"});
  ASSERT_TRUE(viewer.wait_for("one\none")) << viewer.last;
  viewer.type("two");
  viewer.keys({"Enter", "C-b", "d"});
  control.type("three");
  control.keys({"Enter"});
  ASSERT_TRUE(viewer.wait_for("three\nthree")) << viewer.last;
  EXPECT_EQ(viewer.screen(), "ready\none\none\nthree\nthree\n") << "the viewer's keys reached nothing, Ctrl-B d included";
  viewer.keys({"C-c"});
  ASSERT_TRUE(viewer.wait_for("[exit 0]")) << viewer.last;
  EXPECT_EQ(viewer.screen(), "ready\none\none\nthree\nthree\n\n[detached — 'e1' still running]\n[exit 0]\n");
  EXPECT_EQ(control.screen(), "ready\none\none\nthree\nthree\n");
}

TEST_F(Attach, AKilledSessionEndsWithItsExitCode) {
  if (!started_) return;
  const std::uint32_t pid = host_cat("e1");
  TmuxPane pane(rc_line({"e1"}));
  ASSERT_TRUE(pane.wait_for("ready")) << pane.last;
  pane.type("b");
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("b\nb")) << pane.last;
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(pane.wait_for("[exit 0]")) << pane.last;
  EXPECT_EQ(pane.screen(), "ready\nb\nb\n\n[session 'e1' ended (killed by signal 9)]\n[exit 0]\n");
}

TEST_F(Attach, KeysReachTheProgramAsATerminalSendsThem) {
  if (!started_) return;
  host_sh("e1", kLineEcho);
  TmuxPane pane(rc_line({"e1"}));
  ASSERT_TRUE(pane.wait_for("ready")) << pane.last;
  pane.keys({"Up", "S-Up", "F1", "F5", "C-a", "Enter"});
  ASSERT_TRUE(pane.wait_for("got[")) << pane.last;
  EXPECT_EQ(pane.screen(), "ready\ngot[^[[A^[[1;2A^[OP^[[15~^A]\n");
  // The wheel goes out only once the program asked for SGR mouse reports.
  const std::string wheel_up = "\x1b[<64;3;4M";
  pane.type(wheel_up);
  pane.keys({"Enter"});
  pane.type("on");
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("got[on]")) << pane.last;
  pane.type(wheel_up);
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("got[^[[<64;3;4M]")) << pane.last;
  EXPECT_EQ(pane.screen(), "ready\ngot[^[[A^[[1;2A^[OP^[[15~^A]\ngot[]\ngot[on]\ngot[^[[<64;3;4M]\n");
  EXPECT_EQ(pane.format("#{mouse_sgr_flag}#{mouse_standard_flag}"), "11");
  pane.keys({"C-b", "d"});
  ASSERT_TRUE(pane.wait_for("[exit 0]")) << pane.last;
  EXPECT_EQ(pane.format("#{mouse_sgr_flag}#{mouse_standard_flag}#{mouse_any_flag}"), "000")
      << "mouse reports are off again";
}

TEST_F(Attach, DetachingFromAFullScreenProgramLeavesTheTerminalUsable) {
  if (!started_) return;
  host_sh("e1",
          "printf '\\033[?1049h\\033[?25l\\033[?1h\\033[?2004h\\033[31mFULL SCREEN'; exec cat >/dev/null");
  TmuxPane pane("printf 'before\\n'; " + rc_line({"e1"}));
  ASSERT_TRUE(pane.wait_for("FULL SCREEN")) << pane.last;
  EXPECT_EQ(pane.format("#{alternate_on}#{cursor_flag}"), "10");
  pane.keys({"C-b", "d"});
  ASSERT_TRUE(pane.wait_for("[exit 0]")) << pane.last;
  EXPECT_EQ(pane.screen(), "before\n\n[detached — 'e1' still running]\n[exit 0]\n");
  EXPECT_EQ(pane.format("#{alternate_on}#{cursor_flag}"), "01");
}

TEST_F(Attach, SigtermEndsTheAttachAsADetachWithTheTerminalRestored) {
  if (!started_) return;
  host_sh("e1", "printf '\\033[?1049h\\033[?25lFULL SCREEN'; exec cat >/dev/null");
  TmuxPane pane("trap true TERM; " + rc_line({"e1"}));
  ASSERT_TRUE(pane.wait_for("FULL SCREEN")) << pane.last;
  // The pane's shell is the kyt process's parent.
  const std::string shell = pane.format("#{pane_pid}");
  const std::string children = testing::read_file("/proc/" + shell + "/task/" + shell + "/children");
  const pid_t kyt_pid = static_cast<pid_t>(std::stol(children));
  ASSERT_EQ(::kill(kyt_pid, SIGTERM), 0);
  ASSERT_TRUE(pane.wait_for("[exit 0]")) << pane.last;
  EXPECT_EQ(pane.screen(), "\n[detached — 'e1' still running]\n[exit 0]\n");
  EXPECT_EQ(pane.format("#{alternate_on}#{cursor_flag}#{mouse_sgr_flag}#{mouse_standard_flag}"), "0100");
}

TEST_F(Attach, RefusalsPrintTheirLinesWithoutTouchingTheTerminal) {
  if (!started_) return;
  fs::path perch;
  fs::path off;
  {
    auto scope = kyt.enter();
    perch = store::perch_dir("busy");
    off = store::perch_dir("off");
  }
  fs::create_directories(perch);
  std::ofstream(perch / "info.json")
      << R"({"id":"busy","started":"1","pid":1,"session_id":"s","state":"endpoint","driven_by":"node-b"})";
  fs::create_directories(off);
  std::ofstream(off / "info.json")
      << R"({"id":"off","started":"1","pid":1,"session_id":"s","state":"endpoint","status":"offline"})";
  // Its `kyt ready` record still says online, but that process no longer
  // runs: no listener of its own is up.
  fs::create_directories(off.parent_path() / "ended");
  std::ofstream(off.parent_path() / "ended" / "info.json")
      << R"({"id":"ended","started":"1","pid":1,"session_id":"s","state":"ready_agent","status":"online"})";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"rc", "busy"},
       "RC_FAIL:busy: 'busy' is controlled by node-b. `kyt rc busy --view` to watch read-only, `kyt rc busy --take` "
       "to take control (kicks node-b)\n"},
      {{"rc", "off"},
       "RC_FAIL:off: Endpoint 'off' is offline — nothing to attach to. `kyt endpoint run --adapter <adapter> --id "
       "off` to start it\n"},
      {{"rc", "nobody"},
       "RC_FAIL:nobody: No live session for 'nobody' — not running on this node or any visible subnet.\n"},
      {{"rc", "ended"},
       "RC_FAIL:ended: No live session for 'ended' — not running on this node or any visible subnet.\n"},
  };
  for (const Case& c : cases) {
    auto r = kyt.run(c.args);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // --take and --view pass the control check and meet the offline one.
  auto taken = kyt.run({"rc", "busy", "--take"});
  EXPECT_EQ(taken.err,
            "RC_FAIL:busy: No live session for 'busy' — not running on this node or any visible subnet.\n");
}

// An endpoint up here through a `kyt ready` of its own, listed ONLINE, has
// no hosted session: `kyt rc` says so, and the picker offers no attach for
// it, while it still does for an endpoint whose program is hosted.
TEST_F(Attach, AnEndpointUpWithoutAHostedSessionHasNothingToAttachTo) {
  if (!started_) return;
  cli::test::BackgroundKyt ready(kyt, {"ready", "bob"}, kyt.root() / "ready");
  ASSERT_TRUE(ready.wait_err("READY:bob\n")) << ready.err();
  const auto listed = kyt.run({"endpoint", "list"});
  ASSERT_NE(listed.out.find("ONLINE"), std::string::npos) << listed.out;
  auto r = kyt.run({"rc", "bob"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err,
            "RC_FAIL:bob: 'bob' is up on this node but has no hosted session to attach to: it listens (`kyt ready`) "
            "with no program kyt hosts for it. `kyt send bob …` reaches it\n");
  EXPECT_EQ(r.out, "");

  testing::write_perch(kyt, "e1", [](store::InfoJson& info) { info.status = "online"; });
  host_cat("e1");
  TmuxPane picker(testing::kyt_command_line(kyt, {}));
  ASSERT_TRUE(picker.wait_for("Available endpoints:")) << picker.last;
  // The tab of this machine's endpoints: bob, then e1.
  picker.keys({"Right", "Enter"});
  ASSERT_TRUE(picker.wait_for("Confirm selection")) << picker.last;
  EXPECT_EQ(picker.screen().find("Attach now"), std::string::npos) << picker.screen();
  EXPECT_EQ(picker.screen().find("View now"), std::string::npos) << picker.screen();
  picker.keys({"Escape"});
  ASSERT_TRUE(picker.wait_for("Available endpoints:")) << picker.last;
  picker.keys({"Down", "Enter"});
  ASSERT_TRUE(picker.wait_for("Attach now")) << picker.last;
  picker.keys({"C-c"});
  ASSERT_TRUE(picker.wait_for("[exit ")) << picker.last;
}

// A take from the same machine replaces the terminal that controlled from
// here: that one ends displaced, naming the node by its label, and its keys
// reach nothing any more; the perch names who drives, so a plain attach
// meanwhile is refused.
TEST_F(Attach, ATakeFromTheSameMachineEndsTheTerminalItReplaces) {
  if (!started_) return;
  testing::write_perch(kyt, "e1", [](store::InfoJson& info) { info.status = "online"; });
  host_cat("e1");
  std::string own;
  {
    auto scope = kyt.enter();
    own = store::local_node_id_hex().value_or("");
  }
  ASSERT_EQ(own.size(), 64u);
  TmuxPane first(rc_line({"e1"}));
  ASSERT_TRUE(first.wait_for("ready")) << first.last;
  first.type("one");
  first.keys({"Enter"});
  ASSERT_TRUE(first.wait_for("one\none")) << first.last;

  TmuxPane second(rc_line({"e1", "--take"}));
  ASSERT_TRUE(second.wait_for("one\none")) << second.last;
  ASSERT_TRUE(first.wait_for("[exit ")) << first.last;
  const std::string shown = first.screen();
  EXPECT_NE(shown.find("RC_FAIL:e1: displaced — 'e1' was taken over by "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" (" + own.substr(0, 8) + "…)\n[exit 1]\n"), std::string::npos) << shown;
  first.type("lost");
  first.keys({"Enter"});

  std::optional<store::InfoJson> info;
  ASSERT_TRUE(testing::eventually([&] {
    info = testing::read_perch(kyt, "e1");
    return info && info->controlled == true && info->driven_by == own;
  })) << (info ? info->serialize() : "no info.json");
  auto plain = kyt.run({"rc", "e1"});
  EXPECT_TRUE(plain.exited_with(1)) << plain.describe();
  EXPECT_TRUE(plain.err.starts_with("RC_FAIL:e1: 'e1' is controlled by ")) << plain.err;

  second.type("two");
  second.keys({"Enter"});
  ASSERT_TRUE(second.wait_for("two\ntwo")) << second.last;
  EXPECT_EQ(second.screen().find("lost"), std::string::npos) << second.screen();
  second.keys({"C-b", "d"});
  ASSERT_TRUE(second.wait_for("[exit 0]")) << second.last;
}

// A viewer whose relay falls behind a program writing fast (the brain,
// which relays it, is held still until the broker has dropped it) is
// evicted and watches the live output again; it is told that output was
// skipped. Each step waits for the broker's viewer count, not for time.
TEST_F(Attach, AViewerThatFellBehindIsToldOutputWasSkipped) {
  if (!started_) return;
  ASSERT_TRUE(host_script("s1", "echo ready; exec base64 -w 100 /dev/urandom"));
  const std::string pid_text = testing::read_file(kyt.kyt_home() / "daemon.pid");
  platform::Pid brain = 0;
  for (platform::Pid child : platform::descendant_pids(static_cast<platform::Pid>(std::stoul(pid_text)))) {
    const std::string cmdline = testing::read_file("/proc/" + std::to_string(child) + "/cmdline");
    if (cmdline.find(std::string("daemon\0brain\0", 13)) != std::string::npos) brain = child;
  }
  ASSERT_NE(brain, 0);
  const auto viewers = [&] {
    auto info = testing::read_perch(kyt, "s1");
    return info ? info->viewer_count.value_or(0) : 0u;
  };
  // The viewer's output goes to grep, which ends at the notice (rc then
  // ends on the closed pipe).
  std::thread viewer([&, line = rc_line({"s1", "--view"})] {
    auto r = testing::run_process(
        {"/bin/sh", "-c", line + " | grep -a -m 1 -c 'output skipped -- this viewer fell behind'"},
        {.env = testing::clean_env(), .timeout = 120s});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.out, "1\n");
  });
  const bool joined = testing::eventually([&] { return viewers() == 1; }, 60s);
  EXPECT_TRUE(joined) << "the viewer never joined";
  if (joined) {
    EXPECT_EQ(::kill(static_cast<pid_t>(brain), SIGSTOP), 0);
    EXPECT_TRUE(testing::eventually([&] { return viewers() == 0; }, 60s)) << "the held relay was never dropped";
  }
  ::kill(static_cast<pid_t>(brain), SIGCONT);
  viewer.join();
}

// Attaches whose streams wait to be served (the brain, which serves them,
// held still): the first one's rc is killed, the next one's waits on. Once
// the brain goes on, the attach that ended joins nothing: the live one
// controls the session, however the two were served, and is never told it
// was taken over.
TEST_F(Attach, AnAttachKilledBeforeItWasServedNeverTakesControl) {
  if (!started_) return;
  testing::write_perch(kyt, "e1", [](store::InfoJson& info) { info.status = "online"; });
  host_cat("e1");
  const std::string pid_text = testing::read_file(kyt.kyt_home() / "daemon.pid");
  // The streams served here, those whose client half ended, and the rest.
  const auto served = [&](bool ended) {
    std::size_t n = 0;
    auto streams = client().net_streams();
    if (!streams) return n;
    for (const proto::NetStreamInfo& row : *streams)
      if (!row.initiated_locally && row.next_seq > 0 && row.finished == ended) ++n;
    return n;
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    platform::Pid brain = 0;
    for (platform::Pid child : platform::descendant_pids(static_cast<platform::Pid>(std::stoul(pid_text)))) {
      const std::string cmdline = testing::read_file("/proc/" + std::to_string(child) + "/cmdline");
      if (cmdline.find(std::string("daemon\0brain\0", 13)) != std::string::npos) brain = child;
    }
    ASSERT_NE(brain, 0);
    const std::size_t ended_before = served(true), open_before = served(false);
    ASSERT_EQ(::kill(static_cast<pid_t>(brain), SIGSTOP), 0);
    TmuxPane left(rc_line({"e1"}));
    std::optional<TmuxPane> live;
    const bool waiting = testing::eventually([&] { return served(false) > open_before; }, 30s);
    platform::Pid rc = 0;
    if (waiting) {
      const auto shell = static_cast<platform::Pid>(std::stoul(left.format("#{pane_pid}")));
      for (platform::Pid child : platform::descendant_pids(shell))
        if (testing::read_file("/proc/" + std::to_string(child) + "/cmdline").find(std::string("rc\0e1", 5)) !=
            std::string::npos)
          rc = child;
    }
    if (rc != 0) {
      ::kill(static_cast<pid_t>(rc), SIGKILL);
      EXPECT_TRUE(testing::eventually([&] { return served(true) > ended_before; }, 30s));
      live.emplace(rc_line({"e1"}));
      EXPECT_TRUE(testing::eventually([&] { return served(false) > open_before; }, 30s));
    }
    ::kill(static_cast<pid_t>(brain), SIGCONT);
    ASSERT_TRUE(waiting) << "the attach's stream never came";
    ASSERT_NE(rc, 0) << left.screen();
    ASSERT_TRUE(live->wait_for("ready")) << live->last;
    const std::string one = "one" + std::to_string(round), two = "two" + std::to_string(round);
    live->type(one);
    live->keys({"Enter"});
    ASSERT_TRUE(live->wait_for(one + "\n" + one)) << live->last;
    live->type(two);
    live->keys({"Enter"});
    ASSERT_TRUE(live->wait_for(two + "\n" + two)) << live->last;
    EXPECT_EQ(live->screen().find("displaced"), std::string::npos) << live->screen();
    live->keys({"C-b", "d"});
    ASSERT_TRUE(live->wait_for("[exit 0]")) << live->last;
    // The next round counts streams from here: the detached one has to be
    // finished first, or its finish could cancel out the next attach's.
    ASSERT_TRUE(testing::eventually([&] { return served(false) == open_before; }, 30s));
  }
}

TEST_F(Attach, PipedInputIsForwardedAndEndsAsADetach) {
  if (!started_) return;
  host_cat("e1");
  // The program has written its first line before the piped attach, whose
  // repaint then shows it (what comes after its detach it does not).
  TmuxPane pane(rc_line({"e1", "--view"}));
  ASSERT_TRUE(pane.wait_for("ready")) << pane.last;
  auto r = kyt.run({"rc", "e1"}, {}, std::string("piped line\n"));
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.out.ends_with("\r\n[detached — 'e1' still running]\n")) << r.out;
  // Its output went to a pipe: the session's text, none of the codes that
  // drive a screen (the repaint's included).
  EXPECT_NE(r.out.find("ready"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << ::testing::PrintToString(r.out);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(pane.wait_for("piped line\npiped line")) << pane.last;
}

// An endpoint whose attach ended rests dormant and still listens: the node
// row of `subnet status --nodes` counts it among the endpoints that are up,
// as the endpoint listing shows it ONLINE.
TEST_F(Attach, AnEndedAttachLeavesTheEndpointCountedUp) {
  if (!started_) return;
  ASSERT_TRUE(kyt.run({"subnet", "create", "lab"}).exited_with(0));
  const fs::path adapter = kyt.root() / "listens";
  fs::create_directories(adapter);
  std::ofstream(adapter / "manifest.toml")
      << "[adapter]\nname = \"listens\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_kyt_core_version = "
         "\"0.1\"\n[session.self]\ncommand = \""
      << testing::kyt_binary().string() << " ready {id}\"\n";
  ASSERT_TRUE(kyt.run({"adapter", "add", adapter.string()}).exited_with(0));
  auto ran = kyt.run({"endpoint", "run", "--adapter", "listens", "--id", "delta", "--start"});
  ASSERT_TRUE(ran.exited_with(0)) << ran.describe();
  const auto row_says = [&](std::string_view part) {
    const auto r = kyt.run({"subnet", "status", "--nodes"});
    return r.out.find(part) != std::string::npos;
  };
  ASSERT_TRUE(testing::eventually([&] { return row_says("online   [1/1]"); }))
      << kyt.run({"subnet", "status", "--nodes"}).out;

  auto attached = kyt.run({"rc", "delta"}, {}, std::string("\n"));
  ASSERT_TRUE(attached.exited_with(0)) << attached.describe();
  ASSERT_TRUE(attached.out.ends_with("[detached — 'delta' still running]\n")) << attached.out;
  // The node's own row is advertised again with the endpoint dormant.
  const fs::path snapshot = kyt.kyt_home() / "identity" / "registry" / "lab.json";
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file(snapshot).find("\"Dormant\"") != std::string::npos;
  })) << testing::read_file(snapshot);
  auto status = kyt.run({"subnet", "status", "--nodes"});
  EXPECT_NE(status.out.find("online   [1/1]"), std::string::npos) << status.out;
  auto json = kyt.run({"--json", "subnet", "status", "--nodes"});
  EXPECT_NE(json.out.find("\"active\": 1,"), std::string::npos) << json.out;
  EXPECT_NE(kyt.run({"endpoint", "list"}).out.find("ONLINE"), std::string::npos);
}

TEST_F(Attach, AStoppedDaemonEndsTheAttachAfterTheWindowWithoutARestart) {
  if (!started_) return;
  host_cat("e1");
  TmuxPane pane(rc_line({"e1"}));
  ASSERT_TRUE(pane.wait_for("ready")) << pane.last;
  pane.type("up");
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("up\nup")) << pane.last;
  ASSERT_TRUE(kyt.run({"daemon", "stop", "--force"}).exited_with(0));
  started_ = false;
  ASSERT_TRUE(pane.wait_for("Reconnecting to local daemon…")) << pane.last;
  // A lost attach is a failure: one line, exit 1.
  ASSERT_TRUE(pane.wait_for("[exit ", std::chrono::seconds(90))) << pane.last;
  EXPECT_TRUE(pane.screen().ends_with(
      "RC_FAIL:e1: session 'e1' lost — the kyt daemon is down and didn't come back within 30s. rc won't auto-start "
      "it. Bring it back with `kyt daemon start`, then `kyt rc e1`\n[exit 1]\n"))
      << pane.screen();
  EXPECT_FALSE(kyt.run({"daemon", "status"}).out.starts_with("daemon: running")) << "the attach started no daemon";
}

// With no session output ever written, the failure line after the window
// still starts on a line of its own, below the reconnect status.
TEST_F(Attach, TheFailureAfterTheWindowStartsBelowTheReconnectStatus) {
  if (!started_) return;
  ASSERT_TRUE(host_script("q1", "stty -echo; exec sleep 600"));
  TmuxPane pane(rc_line({"q1"}));
  // The stop comes once the attach is in (a first connect that the stop
  // cuts short is a failure of its own): the hosting side has answered on
  // the attach's stream.
  ASSERT_TRUE(testing::eventually([&] {
    auto streams = client().net_streams();
    return streams && std::ranges::any_of(*streams, [](const proto::NetStreamInfo& row) {
             return row.initiated_locally && row.next_seq > 0;
           });
  })) << pane.screen();
  ASSERT_TRUE(kyt.run({"daemon", "stop", "--force"}).exited_with(0));
  started_ = false;
  ASSERT_TRUE(pane.wait_for("Reconnecting to local daemon…")) << pane.last;
  ASSERT_TRUE(pane.wait_for("[exit ", std::chrono::seconds(90))) << pane.last;
  const std::string screen = pane.screen();
  const std::size_t line = screen.rfind('\n', screen.find("RC_FAIL:q1: "));
  EXPECT_EQ(screen.find("RC_FAIL:q1: "), line == std::string::npos ? 0 : line + 1) << screen;
  EXPECT_NE(screen.find("Reconnecting to local daemon… 1s"), std::string::npos) << screen;
}

}  // namespace
}  // namespace kyt

namespace kyt {
namespace {

// A and B as a finished pairing leaves them, each with its daemon on
// loopback; A hosts the session and B's registry lists it on A.
class RemoteAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
    ASSERT_NO_FATAL_FAILURE(testing::start_paired_on_loopback(a, b));
    a_id = a.id();
    b_id = b.id();
    // A perch for e1, so A's own advertisement lists it too (B's registry
    // pump replaces the snapshot written below with what A advertises).
    ASSERT_TRUE(a.run({"ready", "e1", "--once"}).exited_with(0));
    daemon::BrokerClient c = a.client();
    proto::SpawnReq spawn;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", "echo ready; exec cat"};
    spawn.rows = 24;
    spawn.cols = 80;
    spawn.endpoint = "e1";
    ASSERT_TRUE(c.spawn(spawn));
  }
  void list_e1_on_a() {
    proto::SubnetRegistry registry;
    proto::Instance row;
    row.node = a_id;
    row.epoch = 1;
    row.node_label = "alpha";
    registry.by_id["e1"] = {row};
    registry.node_labels[a_id] = proto::NodeLabel{"alpha", 1};
    b.write_snapshot("home", registry);
  }
  std::string rc_on(const testing::DaemonHome& home, const std::vector<std::string>& args) {
    std::vector<std::string> all{"rc"};
    all.insert(all.end(), args.begin(), args.end());
    return testing::kyt_command_line(home.env, all, {{"COMPUTERNAME", home.computer}});
  }
  std::string logs() const { return "A:\n" + a.log() + "B:\n" + b.log(); }

  testing::DaemonHome a{"alpha"}, b{"beta"};
  std::string a_id, b_id;
};

TEST_F(RemoteAttach, AnotherNodeAttachesAndTakesControl) {
  TmuxPane local(rc_on(a, {"e1"}));
  ASSERT_TRUE(local.wait_for("ready")) << local.last;
  local.type("here");
  local.keys({"Enter"});
  ASSERT_TRUE(local.wait_for("here\nhere")) << local.last;

  list_e1_on_a();
  // A knows B by the label its pairing recorded.
  ASSERT_TRUE(store::RosterStore::update_at(a.identity() / "roster.json", [&](store::RosterStore& r) {
    r.upsert_member("home", b_id, "beta", "", std::nullopt, "1", 0);
    return true;
  }));
  TmuxPane remote(rc_on(b, {"e1", "--take"}));
  ASSERT_TRUE(remote.wait_for("here\nhere")) << remote.last << logs();
  ASSERT_TRUE(local.wait_for("[exit ")) << local.last;
  EXPECT_EQ(local.screen(),
            "ready\nhere\nhere\n\nRC_FAIL:e1: displaced — 'e1' was taken over by beta (" + b_id.substr(0, 8) +
                "…)\n[exit 1]\n");
  remote.type("there");
  remote.keys({"Enter"});
  ASSERT_TRUE(remote.wait_for("there\nthere")) << remote.last;
  remote.keys({"C-b", "d"});
  ASSERT_TRUE(remote.wait_for("[exit 0]")) << remote.last;
  EXPECT_EQ(remote.screen(), "ready\nhere\nhere\nthere\nthere\n\n[detached — 'e1' still running]\n[exit 0]\n");
}

// An address naming a node that hosts no such endpoint: the node refuses
// the attach, and piped input that already ended is not taken for
// delivered.
TEST_F(RemoteAttach, PipedInputToAnEndpointTheNodeDoesNotHaveFailsWithoutADetach) {
  list_e1_on_a();
  auto r = b.run({"rc", "nosuch@alpha"}, std::string("x\n"));
  EXPECT_TRUE(r.exited_with(1)) << r.describe() << logs();
  EXPECT_TRUE(
      r.err.starts_with("RC_FAIL:nosuch@alpha: attach to 'nosuch@alpha' on alpha refused: no live session here"))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out.find("detached"), std::string::npos) << r.out;

  // An id two nodes list is ambiguous: one line naming both, exit 1.
  proto::SubnetRegistry registry;
  proto::Instance on_a;
  on_a.node = a_id;
  on_a.epoch = 1;
  on_a.node_label = "alpha";
  proto::Instance on_c = on_a;
  on_c.node = std::string(64, 'c');
  on_c.node_label = "gamma";
  registry.by_id["e1"] = {on_a, on_c};
  registry.node_labels[a_id] = proto::NodeLabel{"alpha", 1};
  registry.node_labels[on_c.node] = proto::NodeLabel{"gamma", 1};
  // B's daemon rewrites its snapshot when an exchange with A brings news; a
  // rewrite between the planted file and the command lets it attach to
  // alpha's e1 (and detach at once, exit 0): plant the file again.
  testing::ProcessResult ambiguous;
  EXPECT_TRUE(testing::eventually([&] {
    b.write_snapshot("home", registry);
    ambiguous = b.run({"rc", "e1"});
    return !ambiguous.exited_with(0);
  }));
  EXPECT_TRUE(ambiguous.exited_with(1)) << ambiguous.describe();
  EXPECT_TRUE(ambiguous.err.starts_with("RC_FAIL:e1: several nodes hold 'e1'")) << ambiguous.err;
  EXPECT_EQ(std::count(ambiguous.err.begin(), ambiguous.err.end(), '\n'), 1) << ambiguous.err;
}

// bob listens on A through a `kyt ready` of its own, with no session A
// hosts; e1's program is hosted there. A's rows say which is which, so B's
// `kyt rc` says bob has nothing to attach to on A, as A's own would, and
// B's picker offers no attach for bob and still does for e1. A row that
// does not say (a node of an earlier build) keeps today's offer and goes to
// the node, which refuses.
TEST_F(RemoteAttach, AListenerOnAnotherNodeHasNothingToAttachToThere) {
  testing::write_perch(a.env, "e1", [](store::InfoJson& info) { info.status = "online"; });
  cli::test::BackgroundKyt ready(a.env, {"ready", "bob"}, a.env.root() / "ready");
  ASSERT_TRUE(ready.wait_err("READY:bob\n")) << ready.err();
  const fs::path snapshot = b.registry_dir() / "home.json";
  // What B's snapshot says of the session of `id` on A.
  const auto hosted = [&](const proto::SubnetRegistry& registry, const char* id) -> std::optional<bool> {
    const auto rows = registry.by_id.find(id);
    if (rows == registry.by_id.end() || rows->second.empty()) return std::nullopt;
    return rows->second.front().hosted_session;
  };
  ASSERT_TRUE(testing::eventually([&] {
    const auto registry = proto::parse_subnet_registry(testing::read_file(snapshot));
    return registry && hosted(*registry, "bob") == false && hosted(*registry, "e1") == true;
  })) << testing::read_file(snapshot) << logs();

  const std::string refused =
      "'{}' is up on alpha but has no hosted session to attach to: it listens (`kyt ready`) with no program kyt "
      "hosts for it. `kyt send {} …` reaches it";
  for (const std::string id : {"bob", "bob@alpha"}) {
    auto r = b.run({"rc", id});
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, fmt::format("RC_FAIL:{}: {}\n", id, fmt::format(fmt::runtime(refused), id, id)));
  }

  // The options B's picker offers for bob, then for e1 (the tab of the
  // subnets' endpoints lists alpha's bob, then e1).
  const auto offers = [&] {
    TmuxPane picker(testing::kyt_command_line(b.env, {}, {{"COMPUTERNAME", b.computer}}));
    std::pair<std::string, std::string> seen;
    if (!picker.wait_for("Available endpoints:")) return seen;
    picker.keys({"Right", "Right", "Enter"});
    if (!picker.wait_for("Confirm selection")) return seen;
    seen.first = picker.screen();
    picker.keys({"Escape"});
    if (!picker.wait_for("Available endpoints:")) return seen;
    picker.keys({"Down", "Enter"});
    if (!picker.wait_for("Confirm selection")) return seen;
    seen.second = picker.screen();
    return seen;
  };
  const auto [bob, e1] = offers();
  EXPECT_NE(bob.find("\u2502bob "), std::string::npos) << bob;
  EXPECT_EQ(bob.find("Attach now"), std::string::npos) << bob;
  EXPECT_EQ(bob.find("View now"), std::string::npos) << bob;
  EXPECT_NE(e1.find("\u2502e1 "), std::string::npos) << e1;
  EXPECT_NE(e1.find("Attach now"), std::string::npos) << e1;

  // A row that does not say. B's daemon writes its snapshot again when A
  // brings news: a check counts only while the planted row is still there.
  bool checked = false;
  for (int round = 0; round < 5 && !checked; ++round) {
    auto registry = proto::parse_subnet_registry(testing::read_file(snapshot));
    ASSERT_TRUE(registry);
    for (proto::Instance& row : registry->by_id["bob"]) row.hosted_session.reset();
    b.write_snapshot("home", *registry);
    auto r = b.run({"rc", "bob@alpha"});
    const auto [unsaid, unused] = offers();
    const auto after = proto::parse_subnet_registry(testing::read_file(snapshot));
    if (!after || hosted(*after, "bob") != std::nullopt) continue;
    checked = true;
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_TRUE(r.err.starts_with("RC_FAIL:bob@alpha: attach to 'bob@alpha' on alpha refused: no live session here"))
        << r.err;
    EXPECT_NE(unsaid.find("Attach now"), std::string::npos) << unsaid;
  }
  EXPECT_TRUE(checked) << "B's snapshot was written again in every round";
}

}  // namespace
}  // namespace kyt

namespace kyt {
namespace {

// `endpoint run` starts the session through an adapter and attaches to it.
class AttachFromRun : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override {
    start_daemon();
    if (!started_) return;
    add_adapter("catter", "echo \"ready $1\"\nexec cat\n");
  }
  // An adapter whose session runs `script` (sh, the endpoint id as $1).
  void add_adapter(const std::string& name, const std::string& script) {
    const fs::path dir = kyt.root() / "src" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml") << "[adapter]\nname = \"" << name
                                         << "\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_kyt_core_version = "
                                            "\"0.1\"\n\n[session.self]\ncommand = \"host.sh {id}\"\n";
    std::ofstream(dir / "host.sh") << "#!/bin/sh\n" << script;
    fs::permissions(dir / "host.sh", fs::perms::owner_all, fs::perm_options::add);
    auto r = kyt.run({"adapter", "add", dir.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
};

TEST_F(AttachFromRun, RunSpawnsAttachesAndDetaches) {
  if (!started_) return;
  TmuxPane pane(testing::kyt_command_line(kyt, {"endpoint", "run", "--adapter", "catter", "--id", "e5"}));
  ASSERT_TRUE(pane.wait_for("ready e5")) << pane.last << log();
  pane.type("typed");
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("typed\ntyped")) << pane.last;
  pane.keys({"C-b", "d"});
  ASSERT_TRUE(pane.wait_for("[exit 0]")) << pane.last;
  EXPECT_TRUE(pane.screen().ends_with("ready e5\ntyped\ntyped\n\n[detached — 'e5' still running]\n[exit 0]\n"))
      << pane.screen();
  // The session stays: a second attach sees it.
  TmuxPane again(testing::kyt_command_line(kyt, {"rc", "e5", "--view"}));
  EXPECT_TRUE(again.wait_for("typed\ntyped")) << again.last;
}

// Input that ends right after its data (a pipe, a file) reaches a program
// that only reads, whole, before the attach reports its detach. The
// program's first line is replayed to the attach before control is granted,
// so the hosting side has written on the stream before it holds the input.
TEST_F(AttachFromRun, PipedInputThatEndsAtOnceReachesTheProgramWhole) {
  if (!started_) return;
  const fs::path got = kyt.root() / "got.txt";
  add_adapter("filer", "echo \"ready $1\"; stty -echo; exec cat >'" + got.string() + "'\n");
  auto run = kyt.run({"endpoint", "run", "--adapter", "filer", "--id", "e6"});
  ASSERT_TRUE(run.exited_with(0)) << run.describe();
  ASSERT_TRUE(testing::eventually([&] {
    const auto info = testing::read_perch(kyt, "e6");
    return info && info->status != "offline";
  }));
  const fs::path file = kyt.root() / "in.txt";
  std::string lines;
  for (int i = 0; lines.size() < 3600; ++i) lines += fmt::format("line {:04} of the piped file\n", i);
  std::ofstream(file) << lines;
  const std::string rc = testing::kyt_command_line(kyt, {"rc", "e6"});
  struct Case {
    std::string command;
    std::string sent;
  };
  const Case cases[] = {{"echo hi | " + rc, "hi\n"}, {rc + " <'" + file.string() + "'", lines}};
  std::string expected;
  for (const Case& c : cases) {
    TmuxPane pane(c.command, 100, 30);
    ASSERT_TRUE(pane.wait_for("[exit ")) << pane.last;
    EXPECT_TRUE(pane.screen().ends_with("[detached \u2014 'e6' still running]\n[exit 0]\n")) << pane.screen();
    expected += c.sent;
    EXPECT_TRUE(testing::eventually([&] { return testing::read_file(got) == expected; }))
        << testing::read_file(got).size() << " of " << expected.size() << " bytes";
  }
}

}  // namespace
}  // namespace kyt
