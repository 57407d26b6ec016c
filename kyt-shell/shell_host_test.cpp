/*
 * Checks launches, teardowns and owner transitions against real child processes in temporary
 * folders. Recorder stands in for the daemon: it refuses broker sessions and notes deliveries and
 * hub clean-ups. The fixture gives each test one owner with one shell, and script() builds a
 * program that writes its arguments to a file, so a test can see that it ran and with what.
 * Because detached programs run on their own, their effects are polled with `eventually` or made
 * certain by a teardown that waits. The later tests build their own trees or environment to reach
 * the pid files, the transitions, the drive hub and the installed host.
 */
#include "kyt-shell/shell_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kyt-broker/drive_hub.h"
#include "kyt-broker/hub_test_support.h"
#include "kyt-proto/sha256.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-shell/link_token.h"
#include "kyt-shell/shell_files.h"
#include "kyt-shell/shell_test_support.h"
#include "kyt-store/spool.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::shell {
namespace {

using namespace std::chrono_literals;
using kyt::testing::eventually;
using testing::PerchTree;
using testing::read_text;
using testing::write_text;

// Services that never reach a daemon; records the hub clean-ups.
struct Recorder {
  // One "owner/shell" entry for each clear_hubs call, so its size counts the teardowns that got
  // that far.
  std::vector<std::string> cleared;
  std::vector<std::string> delivered;
  // The functions hold `this`, so the Recorder must outlive the services. launch_gate stays empty,
  // and host_shell then skips the gate.
  HostServices services() {
    HostServices s;
    s.broker_socket = [] { return std::expected<std::string, std::string>(std::unexpected("no daemon in tests")); };
    s.deliver = [this](const std::filesystem::path&, std::string_view owner, std::string_view shell) {
      delivered.push_back(std::string(owner) + "/" + std::string(shell));
    };
    s.clear_hubs = [this](std::string_view owner, std::string_view shell) {
      cleared.push_back(std::string(owner) + "/" + std::string(shell));
    };
    return s;
  }
};

class ShellHostTest : public ::testing::Test {
 protected:
  // The shell's name comes from the tree, so tests use `name` and `folder` and do not build the
  // path themselves.
  void SetUp() override {
    tree.add_owner("own");
    name = tree.add_shell("own", "box");
    folder = tree.folder("own", name);
  }
  // Works on the current `folder`, so a test that moves on to a second shell has that one cleaned
  // up. After a teardown shell.pid is gone and there is nothing to kill.
  void TearDown() override {
    // Nothing launched here may outlive the test.
    if (auto pid = read_pid_file(folder, kShellPidFile)) platform::kill_process_tree(pid->pid);
  }
  std::expected<std::uint32_t, ShellLinkError> launch(const runtime::Shell& section) {
    return host_shell(tree.root(), "own", name, "box", section, rec.services());
  }
  std::expected<bool, ShellLinkError> teardown(const runtime::Shell* section) {
    return teardown_shell(tree.root(), "own", name, section, rec.services());
  }
  // A detached program that records its arguments, then runs `then`.
  runtime::Shell script(std::string_view then) {
    runtime::Shell s;
    // sh -c takes the words after the script as $0 and $1, here the token and the shell's id, so
    // `args` ends up as "<token> <id>" and a line end.
    s.spawn = "sh -c \"echo $0 $1 > " + (folder / "args").string() + "; " + std::string(then) + "\" {link_token} {id}";
    return s;
  }

  PerchTree tree;
  std::string name;
  std::filesystem::path folder;
  Recorder rec;
};

// Follows one shell through its whole life: what a launch leaves in the folder, then that a
// teardown takes the same things away again.
TEST_F(ShellHostTest, DetachedLaunchParksTheTokenAndTeardownUndoesIt) {
  write_text(folder / "waker.gaveup", "");
  auto pid = launch(script("exec sleep 300"));
  ASSERT_TRUE(pid) << pid.error();
  const std::string token = read_text(folder / "link.token");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "link.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(folder / "shell.pid"), std::to_string(*pid));
  // The marker written at the top must be gone, as a launch forgets an earlier give-up.
  EXPECT_FALSE(std::filesystem::exists(folder / "waker.gaveup"));
  // launch returns once the program is started, not once it has run, so the file has to be polled
  // for.
  ASSERT_TRUE(eventually([&] { return read_text(folder / "args") == token + " " + name + "\n"; }))
      << read_text(folder / "args");
  EXPECT_TRUE(platform::pid_alive(*pid));
  // A session of its own: not in our process group or session.
  EXPECT_NE(::getsid(static_cast<pid_t>(*pid)), ::getsid(0));
  EXPECT_EQ(tree.status("own", name), "offline");  // online only once it binds

  // Nothing binds in this test, so the status is set by hand; otherwise the "offline" expected
  // below would hold without the teardown doing anything.
  tree.set_status("own", name, "online");
  auto kept = teardown(nullptr);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(*kept);
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(*pid); }));
  EXPECT_FALSE(std::filesystem::exists(folder / "shell.pid"));
  EXPECT_FALSE(std::filesystem::exists(folder / "link.token"));
  EXPECT_EQ(tree.status("own", name), "offline");
  EXPECT_EQ(rec.cleared, std::vector<std::string>{"own/" + name});
  // With the token file removed, the old token no longer opens a link.
  EXPECT_EQ(authenticate_shell_link(tree.root(), token), std::nullopt);
}

// The cases differ in how far a launch gets before it fails, which shows in what is left in the
// folder.
TEST_F(ShellHostTest, RefusedAndFailedLaunches) {
  runtime::Shell http;
  http.spawn = "sleep 300";
  http.command_receipt = runtime::CommandReceipt::http;
  EXPECT_EQ(launch(http), std::unexpected(std::string(
                              "command_receipt=http is not implemented yet \u2014 spawn refused (an unimplemented "
                              "mode never falls back silently)")));
  // The http mode is refused before the preparation, so no token is parked.
  EXPECT_FALSE(std::filesystem::exists(folder / "link.token"));

  // A template with an unknown key fails after the token was replaced and
  // the waker's marks were cleared.
  write_text(folder / "link.token", "old");
  write_text(folder / "waker.gaveup", "");
  runtime::Shell bad;
  bad.spawn = "prog {nope}";
  EXPECT_EQ(launch(bad), std::unexpected(std::string("no value for substitution key {nope} in command: prog {nope}")));
  EXPECT_NE(read_text(folder / "link.token"), "old");
  EXPECT_FALSE(std::filesystem::exists(folder / "waker.gaveup"));

  runtime::Shell empty;
  // Blanks only: the template expands without error but yields no words.
  empty.spawn = "   ";
  EXPECT_EQ(launch(empty), std::unexpected(std::string("empty spawn command")));

  runtime::Shell missing;
  missing.spawn = "/no/such/program";
  auto failed = launch(missing);
  ASSERT_FALSE(failed);
  // The system's error text follows the prefix, so only the prefix is compared.
  EXPECT_TRUE(failed.error().message().starts_with("spawn /no/such/program: ")) << failed.error();
  EXPECT_FALSE(std::filesystem::exists(folder / "shell.pid"));

  runtime::Shell stdin_mode;
  stdin_mode.spawn = "cat";
  stdin_mode.command_receipt = runtime::CommandReceipt::std_in;
  // The error of broker_socket comes back unchanged, which shows that std_in goes to the broker
  // and not to a detached program.
  EXPECT_EQ(launch(stdin_mode), std::unexpected(std::string("no daemon in tests")));
}

// A launch passes the daemon's launch gate: while a stop holds it closed,
// or once a stop came since the launch was asked for, nothing starts and no
// id is recorded; otherwise the launch holds the gate until the program's id
// is recorded, so a stop that closes it then finds the program.
TEST_F(ShellHostTest, LaunchesPassTheGateAndHoldItUntilTheIdIsRecorded) {
  kyt::testing::TempDir dir;
  const std::filesystem::path gate = dir / "kyt-daemon.launch";
  const std::filesystem::path mark = dir / "kyt-daemon.stop";
  HostServices gated = rec.services();
  // Calls host_shell directly, because the fixture's launch() would build new services without the
  // gate set below.
  const auto launch_gated = [&] {
    return host_shell(tree.root(), "own", name, "box", script("exec sleep 300"), gated);
  };
  const auto nothing_started = [&] {
    return !std::filesystem::exists(folder / "shell.pid") && !std::filesystem::exists(folder / "args");
  };

  // The pass is made once, before either stop, and is used for both refusals; that order is what
  // makes the mark written later count as a stop that came meanwhile.
  gated.launch_gate = daemon::launch_pass_at(gate, mark);
  {
    // `stopping` holds the gate until the block ends. After that the gate is open again, so the
    // second refusal can only come from the mark.
    auto stopping = daemon::close_launch_gate(gate, 0ms);
    ASSERT_TRUE(stopping);
    auto refused = launch_gated();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), daemon::kStopUnderWay);
  }
  ASSERT_TRUE(daemon::write_stop_mark(mark));
  auto late = launch_gated();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), daemon::kStoppedMeanwhile);
  // A program started by mistake would need a moment to write `args`, so the check waits 100 ms
  // before it looks.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(nothing_started());

  // A stop that tries to close the gate as soon as the launch passed it.
  std::optional<bool> recorded_at_close;
  std::thread stopper;
  // Wraps the real pass so that the rival thread starts only after the gate has been passed, at a
  // time when host_shell has not yet started the program.
  gated.launch_gate = [&, pass = daemon::launch_pass_at(gate, mark)] {
    auto passed = pass();
    // Waits in the lock itself, so it holds the gate the moment the launch
    // lets go of it.
    stopper = std::thread([&] {
      auto stopping = platform::FileLock::acquire(gate);
      // Looks for shell.pid while holding the gate. If host_shell let go before recording the id,
      // this could find no file.
      recorded_at_close = stopping && std::filesystem::exists(folder / "shell.pid");
    });
    return passed;
  };
  auto launched = launch_gated();
  // The thread exists only if the launch reached the gate. It is joined before the assertions
  // because it writes `recorded_at_close`, and because destroying a running std::thread ends the
  // process.
  if (stopper.joinable()) stopper.join();
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(recorded_at_close, std::optional<bool>(true));
}

// The program ends by itself after about a second and the timeout is 60 s, so a teardown that
// takes less than 50 s must have noticed the program's own end.
TEST_F(ShellHostTest, CloseMessageIsSignedAndTheProgramMayEndByItself) {
  runtime::Shell s = script("sleep 1; echo bye > " + (folder / "ended").string());
  s.pre_close = "closing <now>";
  s.close_timeout_ms = 60000;
  auto pid = launch(s);
  ASSERT_TRUE(pid) << pid.error();
  // Read before the teardown, which removes the file; the signature check below needs it.
  const std::string token = read_text(folder / "link.token");
  const auto started = std::chrono::steady_clock::now();
  auto kept = teardown(&s);
  ASSERT_TRUE(kept) << kept.error();
  // It waited for the program's own end, not for the whole timeout.
  EXPECT_EQ(read_text(folder / "ended"), "bye\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);

  auto rows = store::Spool::peek_pending(folder);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const std::string& signed_body = rows->front().body;
  const std::string body = R"(<EVENT type="shell_close" from="own">closing &lt;now&gt;</EVENT>)";
  // The signature takes 64 hex digits, positions 0 to 63, then comes one separating character, so
  // the body starts at 65. The angle brackets of pre_close arrive escaped inside it.
  EXPECT_EQ(signed_body.substr(65), body);
  EXPECT_EQ(signed_body.substr(0, 64), proto::hmac_sha256_hex(shell_message_key(token), body));
  EXPECT_EQ(rows->front().from_id, "");
  EXPECT_TRUE(rec.delivered.empty());  // relay shells drain their spool themselves
}

// Takes away one thing at a time that a teardown normally finds: first the pid and the adapter,
// then the token, then a readable record.
TEST_F(ShellHostTest, TeardownWithoutPidTokenOrAdapter) {
  runtime::Shell s;
  s.pre_close = "bye";
  s.close_timeout_ms = 600000;
  s.ephemeral = true;

  // No shell.pid: no message, no wait; files and hubs cleared, yet the
  // unknown adapter keeps the instance (marked offline).
  tree.set_status("own", name, "online");
  write_text(folder / "link.token", "tok");
  auto kept = teardown(nullptr);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(*kept);
  EXPECT_EQ(tree.status("own", name), "offline");
  EXPECT_FALSE(std::filesystem::exists(folder / "link.token"));
  EXPECT_EQ(rec.cleared.size(), 1u);
  // The fallback holds one row, so a spool that cannot be read fails the check and does not pass
  // for an empty one.
  EXPECT_TRUE(store::Spool::peek_pending(folder).value_or(std::vector<store::PendingRow>{{}}).empty());

  // A live program but no link token: no message is sent.
  auto pid = launch(script("exec sleep 300"));
  ASSERT_TRUE(pid);
  std::filesystem::remove(folder / "link.token");
  // The program sleeps for 300 s, so with the ten minutes set above the teardown would wait for
  // all of that sleep.
  s.close_timeout_ms = 0;
  auto gone = teardown(&s);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);  // ephemeral: the instance is gone
  // The whole folder is gone, so the spool cannot be looked at here.
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(*pid); }));

  // An unreadable record.
  name = tree.add_shell("own", "box");
  folder = tree.folder("own", name);
  write_text(folder / "info.json", "garbage");
  // There is no pid, so the teardown passes quickly through its clean-ups and fails only at the
  // record.
  EXPECT_EQ(teardown(nullptr), std::unexpected(name + ": shell record unreadable at close"));
}

// Cast directly, UINT64_MAX would be -1 ms, the wait would end at once and the program would be
// killed before it wrote "bye". Capped to one hour, the wait ends with the program after about a
// second.
TEST_F(ShellHostTest, HugeCloseTimeoutIsCappedNotOverflowed) {
  runtime::Shell s = script("sleep 1; echo bye > " + (folder / "ended").string());
  s.close_timeout_ms = UINT64_MAX;
  ASSERT_TRUE(launch(s));
  auto kept = teardown(&s);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(read_text(folder / "ended"), "bye\n");  // still waited for the program's own end
}

TEST_F(ShellHostTest, AReusedPidIsNeverKilled) {
  // An unrelated process whose id sits in files written before it started.
  platform::SpawnSpec plan;
  plan.program = "sleep";
  plan.args = {"300"};
  auto other = platform::ChildProcess::spawn(plan);
  ASSERT_TRUE(other);
  const auto pid = static_cast<std::uint32_t>(other->pid());
  // One hour back is far more than the gap between the spawn and this line, so the process clearly
  // started after the files claim to have been written.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* file : {"shell.pid", "waker.pid"}) {
    write_text(folder / file, std::to_string(pid));
    std::filesystem::last_write_time(folder / file, old);
  }
  tree.set_status("own", name, "online");
  ASSERT_TRUE(teardown(nullptr));
  EXPECT_TRUE(platform::pid_alive(pid));
  // The file is stale and is removed all the same; only the kill depends on the check.
  EXPECT_FALSE(std::filesystem::exists(folder / "waker.pid"));
  // The teardown must leave this process alone, so the test has to end it itself.
  other->kill_group();
  (void)other->wait();
}

// The accepted cases end at 4294967295, the largest 32-bit value; the next number must be refused.
// "4 2" shows that only outer white space is trimmed, and "0" that zero is a valid parse which
// read_pid_file rejects later.
TEST(ShellFiles, PidTextParsing) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"42", 42},         {" +42\n", 42},         {"0", 0},           {"4294967295", 4294967295u},
      {"4294967296", {}}, {"-1", {}},             {"4 2", {}},        {"", {}},
      {"+", {}},          {"12abc", {}},          {"0x10", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_pid_text(text), want) << text;
}

TEST(ShellFiles, StopWakerProcessEndsARecordedWatcher) {
  PerchTree tree;
  tree.add_owner("own");
  const auto folder = tree.folder("own", tree.add_shell("own", "box"));
  // The first three give no usable id, and 999999999 parses but is above any id Linux hands out.
  // In each case nothing is killed, yet the file must go.
  for (const char* junk : {"", "zero", "0", "999999999"}) {
    write_text(folder / "waker.pid", junk);
    stop_waker_process(folder);
    EXPECT_FALSE(std::filesystem::exists(folder / "waker.pid")) << junk;
  }
  platform::SpawnSpec plan;
  plan.program = "sleep";
  plan.args = {"300"};
  auto watcher = platform::ChildProcess::spawn(plan);
  ASSERT_TRUE(watcher);
  // Written after the spawn, so the watcher started no later than its file and counts as the one
  // recorded.
  ASSERT_TRUE(write_pid_file(folder, kWakerPidFile, static_cast<std::uint32_t>(watcher->pid())));
  stop_waker_process(folder);
  auto exit = watcher->wait();
  ASSERT_TRUE(exit);
  // A process ended by a signal has no exit code, which sets a kill apart from sleep ending by
  // itself.
  EXPECT_EQ(exit->code, std::nullopt);  // killed
  EXPECT_FALSE(std::filesystem::exists(folder / "waker.pid"));
}

}  // namespace
}  // namespace kyt::shell

namespace kyt::shell {
namespace {

// Adds the persistent flag to the shared helper's adapter, as that flag decides which shells come
// back with their owner.
runtime::LoadedAdapter shell_adapter(const std::string& name, const std::string& spawn, bool persistent) {
  runtime::LoadedAdapter a = testing::shell_adapter(name, spawn);
  a.manifest.shell->persistent = persistent;
  return a;
}

// The five shells cover the choices of a transition: online and offline, persistent or not, an
// adapter that is not registered and a template that cannot be expanded.
TEST(ShellTransition, OwnersGoingDownAndComingUp) {
  testing::PerchTree tree;
  tree.add_owner("own");
  const std::vector<runtime::LoadedAdapter> adapters = {shell_adapter("keep", "sleep 300", true),
                                                        shell_adapter("once", "sleep 300", false),
                                                        shell_adapter("broken", "prog {bad}", true)};
  const std::string keep_online = tree.add_shell("own", "keep", "online");
  const std::string keep_offline = tree.add_shell("own", "keep");
  const std::string once = tree.add_shell("own", "once");
  const std::string gone = tree.add_shell("own", "unregistered", "online");
  const std::string broken = tree.add_shell("own", "broken");
  Recorder rec;
  const auto dir = tree.root() / "adapters";

  EXPECT_TRUE(apply_shell_transition(tree.root(), "own", adapters, dir, true, false, rec.services()).empty());
  EXPECT_EQ(tree.status("own", keep_online), "offline");
  EXPECT_EQ(tree.status("own", gone), "offline");  // its adapter is unknown: marked offline, kept
  // Only the two shells that were online are torn down; the three offline ones are passed over.
  EXPECT_EQ(rec.cleared.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(tree.folder("own", keep_offline) / "shell.pid"));

  auto failures = apply_shell_transition(tree.root(), "own", adapters, dir, false, true, rec.services());
  // One failure text for the broken shell, while the others are still relaunched: an error does
  // not stop the loop.
  EXPECT_EQ(failures, std::vector<std::string>{broken +
                                               ": relaunch: no value for substitution key {bad} in command: prog {bad}"});
  // `keep_online` is in this list because the first transition marked it offline, which makes it
  // eligible for the relaunch.
  for (const std::string& relaunched : {keep_online, keep_offline}) {
    auto pid = read_pid_file(tree.folder("own", relaunched), kShellPidFile);
    ASSERT_TRUE(pid) << relaunched;
    EXPECT_TRUE(platform::pid_alive(pid->pid));
    // These programs are detached and this test has no fixture to end them, so they would
    // otherwise run on for 300 s.
    platform::kill_process_tree(pid->pid);
  }
  EXPECT_FALSE(std::filesystem::exists(tree.folder("own", once) / "shell.pid"));  // not persistent
  EXPECT_FALSE(std::filesystem::exists(tree.folder("own", gone) / "shell.pid"));
}

// Uses the real services against a drive hub served inside this process, so the clear travels
// through a socket.
TEST(ShellHostServices, TeardownDropsTheParkedDriveFrame) {
  kyt::testing::KytEnv env;
  // Entered before the socket name is worked out, so that the server and real_host_services arrive
  // at the same name.
  auto scope = env.enter();
  auto hub = std::make_shared<daemon::DriveHub>();
  const auto name = proto::drive_socket_name();
  ASSERT_TRUE(name);
  // The thread is not joined, so it holds its own shared pointer to the hub, which stays valid
  // after the test returns.
  std::thread([hub, addr = daemon::SocketAddr(*name)] { (void)daemon::serve_drive_hub(addr, hub); }).detach();
  // Without this wait the clear could be sent before anyone listens, and as its result is dropped
  // the frame would simply stay parked.
  daemon::hub_test::wait_for_socket(daemon::SocketAddr(*name));
  hub->park("own", "box-0", "tok", "frame");
  real_host_services().clear_hubs("own", "box-0");
  // A clear has no answer: the hub acts on it after the call returns.
  EXPECT_TRUE(eventually([&] { return !hub->parked("own", "box-0"); }));
}

}  // namespace
}  // namespace kyt::shell

namespace kyt::shell {
namespace {

// Goes in through the endpoint's lifecycle, not through apply_shell_transition, so it passes only
// if install_shell_host has made the connection.
TEST(ShellHostInstall, LifecycleTransitionsReachTheShells) {
  kyt::testing::KytEnv env;
  auto scope = env.enter();
  const auto perch = store::ulkery_dir() / "ana";
  std::filesystem::create_directories(perch);
  testing::write_text(perch / "info.json", R"({"id":"ana","started":"1","pid":0,"session_id":"","state":"agent",)"
                                           R"("status":"unbound"})");
  // No adapter named "gone" is set up, so the shell is torn down without a section and its record
  // is kept, marked offline.
  auto info = store::new_shell_info("ana", "gone");
  info.status = "online";
  ASSERT_TRUE(store::ShellInfo::write(store::shell_dir(store::ulkery_dir(), "ana", "sh-1"), info));

  install_shell_host();
  auto edge = daemon::transition_endpoint_state("ana", proto::RestEvent::Suspend, 0, std::nullopt);
  ASSERT_TRUE(edge) << edge.error();
  // The transition must really have taken place; otherwise the status checked next would say
  // nothing about the host.
  ASSERT_TRUE(*edge);
  EXPECT_EQ(store::ShellInfo::read(store::shell_dir(store::ulkery_dir(), "ana", "sh-1"))->status, "offline");
}

}  // namespace
}  // namespace kyt::shell

namespace kyt::shell {
namespace {

TEST_F(ShellHostTest, TeardownWaitsForALaunchInProgress) {
  tree.set_status("own", name, "online");
  write_text(folder / "link.token", "parked-by-a-launch");
  // The same lock host_shell takes, held here by the test so that the launch lasts as long as it
  // wants.
  auto held = lock_shell_folder(folder);  // a launch of this shell is under way
  ASSERT_TRUE(held);
  // Atomic because the teardown's thread sets it while this one reads it.
  std::atomic<bool> done{false};
  std::thread teardown_thread([&] {
    (void)teardown(nullptr);
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done);
  // The token must survive as long as the lock is held: the teardown takes the lock before it
  // touches any file.
  EXPECT_EQ(read_text(folder / "link.token"), "parked-by-a-launch");
  held.reset();
  // Joined before the last checks, so they see the finished teardown and need no polling.
  teardown_thread.join();
  EXPECT_FALSE(std::filesystem::exists(folder / "link.token"));
  EXPECT_EQ(tree.status("own", name), "offline");
}

}  // namespace
}  // namespace kyt::shell
