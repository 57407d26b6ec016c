/*
 * Tests the launch ladder at three depths. The ladder tests check which rungs a setting selects
 * and which variables are carried over. The launch_daemon tests pass in fake dependencies, so a
 * Recorder sees the rungs tried and the lines printed while no process starts. The rung and spawn
 * tests run real child processes: scripts standing in for the service manager, or a shell that
 * reports its own process facts.
 */
#include "kyt-ipc/daemon_launch.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kyt-platform/data_home.h"
#include "kyt-platform/process_facts.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

using R = LaunchRung;

// A forced name must match exactly, case and spaces included. "WMI", "wmi " and the empty string
// therefore give the same default ladder as no setting at all.
TEST(LaunchLadder, ForcedRungFillsAllFourEntries) {
  const LaunchLadder def{R::WMI, R::SCHTASKS, R::BREAKAWAY, R::IN_JOB};
  const struct {
    std::optional<std::string_view> forced;
    LaunchLadder ladder;
  } cases[] = {
      {std::nullopt, def},
      {"wmi", {R::WMI, R::WMI, R::WMI, R::WMI}},
      {"schtasks", {R::SCHTASKS, R::SCHTASKS, R::SCHTASKS, R::SCHTASKS}},
      {"breakaway", {R::BREAKAWAY, R::BREAKAWAY, R::BREAKAWAY, R::BREAKAWAY}},
      {"injob", {R::IN_JOB, R::IN_JOB, R::IN_JOB, R::IN_JOB}},
      {"WMI", def},
      {"wmi ", def},
      {"", def},
      {"in_job", def},
  };
  // The "(unset)" text tells the nullopt case from the empty string when a case fails.
  for (const auto& c : cases) EXPECT_EQ(launch_ladder_from(c.forced), c.ladder) << c.forced.value_or("(unset)");
}

// Matching is by the prefix KYT_ with its underscore and by exact names, so KYT=y, kyt_x=1 and
// XDG_CONFIG_HOME are dropped. Kept entries stay in input order with their quotes and spaces
// untouched.
TEST(LaunchLadder, CarriesKytAndLocationVariables) {
  const std::vector<std::string> env = {"PATH=/bin", "KYT_HOME=/h \"q\"", "KYT_=x", "KYT=y", "HOME=/u",
                                        "XDG_RUNTIME_DIR=/r", "XDG_DATA_HOME=/d", "XDG_CONFIG_HOME=/c", "kyt_x=1"};
  EXPECT_EQ(carried_environment(env), (std::vector<std::string>{"KYT_HOME=/h \"q\"", "KYT_=x", "HOME=/u",
                                                                "XDG_RUNTIME_DIR=/r", "XDG_DATA_HOME=/d"}));
}

// The fake dependencies hold a reference to this, so it must outlive the LaunchDeps built from it.
struct Recorder {
  std::vector<std::string> lines;
  std::vector<R> tried;
};

// Wires every dependency to a fixed answer or to `rec`; `rung` decides each attempt's outcome. A
// test then replaces single members, such as is_elevated, before calling launch_daemon.
LaunchDeps fake_deps(Recorder& rec, LaunchLadder ladder,
                     std::function<proto::IpcResult<std::uint32_t>(R)> rung) {
  LaunchDeps d;
  d.executable = [] { return std::expected<std::string, proto::IpcError>("/opt/kyt"); };
  d.is_elevated = [] { return false; };
  d.run_rung = [&rec, rung](R r, const std::string& exe, const std::vector<std::string>& args) {
    EXPECT_EQ(exe, "/opt/kyt");
    EXPECT_EQ(args, (std::vector<std::string>{"daemon", "run", "--detached"}));
    // Recorded before the outcome is known, so failed attempts show up in `tried` as well.
    rec.tried.push_back(r);
    return rung(r);
  };
  d.ladder = ladder;
  d.emit = [&rec](std::string_view line) { rec.lines.emplace_back(line); };
  return d;
}

proto::IpcError fail(std::string text) { return proto::IpcError{proto::IpcErrc::Io, std::move(text), 0}; }

TEST(LaunchDaemon, InJobPrintsItsLinesAndWritesTheMarker) {
  kyt::testing::TempDir tmp;
  Recorder rec;
  LaunchDeps d = fake_deps(rec, launch_ladder_from("injob"), [](R) { return 4242u; });
  d.marker_path = (tmp / "marker").string();
  // The old content is longer than "IN_JOB", so a write that did not truncate would leave a tail
  // behind and fail the comparison below.
  tmp.write("marker", "previous content that is longer");
  ASSERT_TRUE(launch_daemon(d));
  EXPECT_EQ(rec.tried, std::vector<R>{R::IN_JOB});
  EXPECT_EQ(rec.lines, (std::vector<std::string>{
                           "DAEMON_LAUNCH_VIA_IN_JOB: pid 4242",
                           "DETACH_IN_JOB: daemon launched IN the terminal's session (it may end when the "
                           "launching terminal/tab closes)"}));
  EXPECT_EQ(kyt::testing::read_file(tmp / "marker"), "IN_JOB");
}

// With the default ladder the first two rungs fail and BREAKAWAY returns 77, so IN_JOB is not
// reached and the two failures print nothing.
TEST(LaunchDaemon, FailedRungsFallThroughAndTheLastErrorWins) {
  Recorder rec;
  int n = 0;
  LaunchDeps d = fake_deps(rec, launch_ladder_from(std::nullopt), [&n](R r) -> proto::IpcResult<std::uint32_t> {
    ++n;
    if (r == R::BREAKAWAY) return 77u;
    return std::unexpected(fail("rung " + std::to_string(n)));
  });
  ASSERT_TRUE(launch_daemon(d));
  EXPECT_EQ(rec.tried, (std::vector<R>{R::WMI, R::SCHTASKS, R::BREAKAWAY}));
  EXPECT_EQ(rec.lines, std::vector<std::string>{"DAEMON_LAUNCH_VIA_BREAKAWAY: pid 77"});

  // A forced ladder holds the same rung four times, so it is tried four times. The counter in the
  // error text shows which attempt's error comes back: "try 4", the last.
  Recorder forced;
  int m = 0;
  LaunchDeps all_fail = fake_deps(forced, launch_ladder_from("schtasks"), [&m](R) -> proto::IpcResult<std::uint32_t> {
    return std::unexpected(fail("schtasks /create failed: try " + std::to_string(++m)));
  });
  auto r = launch_daemon(all_fail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "schtasks /create failed: try 4");
  EXPECT_EQ(forced.tried, (std::vector<R>{R::SCHTASKS, R::SCHTASKS, R::SCHTASKS, R::SCHTASKS}));
  EXPECT_TRUE(forced.lines.empty());
}

// The notice must be the first line, ahead of the one naming the rung, and it names the data home
// that the root daemon will use.
TEST(LaunchDaemon, AsRootItSaysTheDaemonRunsAsRoot) {
  {
    Recorder rec;
    LaunchDeps d = fake_deps(rec, launch_ladder_from("injob"), [](R) { return 5u; });
    d.is_elevated = [] { return true; };
    ASSERT_TRUE(launch_daemon(d));
    ASSERT_FALSE(rec.lines.empty());
    EXPECT_EQ(rec.lines.front(),
              "ELEVATED_DAEMON: started as root with no sudo user to run as — the daemon runs as root, for the data "
              "home " + platform::data_home()->string());
  }
}

// A fake user service manager: `systemd-run` and `systemctl` scripts first
// on PATH, and the manager's private socket path in XDG_RUNTIME_DIR.
class FakeServiceManager {
 public:
  explicit FakeServiceManager(int run_exit) {
    // An empty file is enough for a check that only asks whether the path exists, as
    // user_service_manager_reachable does.
    tmp_.write("run/systemd/private", "");
    const std::string log = (tmp_ / "calls").string();
    // The script logs each argument on its own line, then KYT_HOME as found in its environment. A
    // test can thus tell what came by command line from what was inherited.
    write_script("systemd-run", "printf '%s\\n' \"$@\" > '" + log + "'\necho \"KYT_HOME=$KYT_HOME\" >> '" + log +
                                    "'\necho 'unit failed' >&2\nexit " + std::to_string(run_exit) + "\n");
    write_script("systemctl", "echo 31337\n");
  }
  kyt::testing::EnvOverrides env() const {
    return {{"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"},
            {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
            {"KYT_HOME", "/data/it's here"},
            {"KYT_SECRETISH", "value"}};
  }
  std::string calls() const { return kyt::testing::read_file(tmp_ / "calls"); }
  const kyt::testing::TempDir& dir() const { return tmp_; }

 private:
  void write_script(const std::string& name, const std::string& body) {
    const auto path = tmp_.write("bin/" + name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  kyt::testing::TempDir tmp_;
};

TEST(LaunchRungs, ServiceManagerRungStartsATransientUnit) {
  FakeServiceManager manager(0);
  kyt::testing::ScopedEnv env(manager.env());
  auto pid = run_launch_rung(R::WMI, "/opt/kyt", daemon_run_args());
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_EQ(*pid, 31337u);
  // The unit name carries the pid of the launching process, here the test itself.
  const std::string unit = "--unit=kyt-daemon-launch-" + std::to_string(::getpid()) + "\n";
  const std::string calls = manager.calls();
  // Compares all options before the first --setenv, in order. Without a --setenv, find gives npos
  // and the whole log is compared, which fails.
  EXPECT_EQ(calls.substr(0, calls.find("--setenv")), "--user\n--quiet\n--collect\n" + unit);
  // Values stay off the command line; systemd-run copies them from its
  // environment.
  EXPECT_NE(calls.find("--setenv=KYT_HOME\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--setenv=KYT_SECRETISH\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--setenv=XDG_RUNTIME_DIR\n"), std::string::npos) << calls;
  // "value" is the content of KYT_SECRETISH; only the variable's name may appear among the
  // arguments.
  EXPECT_EQ(calls.find("value"), std::string::npos) << calls;
  // The "--" ends the options of systemd-run, so --detached reaches the daemon. The KYT_HOME line
  // after it comes from the script's environment and shows the value arrived intact.
  EXPECT_NE(calls.find("--\n/opt/kyt\ndaemon\nrun\n--detached\nKYT_HOME=/data/it's here\n"), std::string::npos)
      << calls;
}

TEST(LaunchRungs, ServiceManagerRungFailures) {
  {
    FakeServiceManager manager(1);
    kyt::testing::ScopedEnv env(manager.env());
    auto pid = run_launch_rung(R::WMI, "/opt/kyt", daemon_run_args());
    ASSERT_FALSE(pid);
    // The error joins the exit code with what the script wrote to standard error, without its line
    // end.
    EXPECT_EQ(pid.error().text(), "WMI launch: systemd-run exited with code 1: unit failed");
  }
  {
    // No user manager answers: systemd-run is not even run.
    FakeServiceManager manager(0);
    kyt::testing::EnvOverrides overrides = manager.env();
    // This folder does not exist, while the fake systemd-run is still first on PATH; the empty
    // call log below thus shows that it was not started.
    overrides["XDG_RUNTIME_DIR"] = (manager.dir() / "elsewhere").string();
    kyt::testing::ScopedEnv env(overrides);
    auto pid = run_launch_rung(R::WMI, "/opt/kyt", daemon_run_args());
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().text(), "WMI launch: no user service manager answers");
    EXPECT_EQ(manager.calls(), "");
  }
}

// This rung fails here even for a plain program without arguments, so a default ladder moves on to
// BREAKAWAY.
TEST(LaunchRungs, SchedulerRungIsUnavailable) {
  auto r = run_launch_rung(R::SCHTASKS, "/bin/true", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "schtasks /create failed: no one-shot task scheduler on this platform");
}

// Waits until `path` holds text (the started script wrote it), at most 10 s.
std::string wait_for_text(const std::filesystem::path& path) {
  std::string text;
  const bool done = kyt::testing::eventually(
      [&] {
        // The shell creates the file before the line is written, so a poll can find it empty. The
        // final line end marks the report as complete.
        text = kyt::testing::read_file(path);
        return !text.empty() && text.back() == '\n';
      },
      std::chrono::seconds(10));
  return done ? text : std::string();
}

TEST(SpawnDetached, BreakawayLeavesTheSessionAndInJobStaysInIt) {
  for (const DetachMode mode : {DetachMode::Breakaway, DetachMode::InJob}) {
    kyt::testing::TempDir tmp;
    const auto out = tmp / "facts";
    // The script reports its pid, session, group and open descriptors, then
    // waits to be killed.
    const std::string script = "echo $$ $(cut -d' ' -f6 /proc/$$/stat) $(cut -d' ' -f5 /proc/$$/stat) $(ls /proc/$$/fd | wc -l) > '" +
                               out.string() + "'; exec sleep 30";
    auto pid = spawn_detached("/bin/sh", {"-c", script}, mode);
    ASSERT_TRUE(pid) << pid.error().message();
    const std::string facts = wait_for_text(out);
    ASSERT_FALSE(facts.empty());
    unsigned reported = 0, sid = 0, pgid = 0, fds = 0;
    ASSERT_EQ(std::sscanf(facts.c_str(), "%u %u %u %u", &reported, &sid, &pgid, &fds), 4) << facts;
    // The pid handed back must be that of the program itself, also in Breakaway mode, where this
    // test is not its parent.
    EXPECT_EQ(reported, *pid);
    // The three standard streams (plus the listing's own descriptor) only.
    EXPECT_LE(fds, 4u) << facts;
    if (mode == DetachMode::Breakaway) {
      EXPECT_NE(sid, static_cast<unsigned>(::getsid(0)));
      EXPECT_NE(sid, *pid);  // not a session leader: cannot take a terminal by accident
      EXPECT_NE(platform::parent_pid_of(*pid), std::optional<platform::Pid>(::getpid())) << "re-parented at once";
    } else {
      EXPECT_EQ(sid, static_cast<unsigned>(::getsid(0)));
      // It leads its own process group, so a Ctrl-C sent to the terminal's foreground group does
      // not reach it although it shares the session.
      EXPECT_EQ(pgid, *pid);
    }
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
}

// The exec fails in the new process, yet the caller must get ENOENT in os_error rather than the
// pid of a child that is already gone.
TEST(SpawnDetached, ExecFailureIsReported) {
  for (const DetachMode mode : {DetachMode::Breakaway, DetachMode::InJob}) {
    auto pid = spawn_detached("/nonexistent/kyt", {"daemon"}, mode);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().os_error, ENOENT);
  }
}

}  // namespace
}  // namespace kyt::daemon
