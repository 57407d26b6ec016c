// Programs hosted by the real daemon: the pid a spawn reports is the
// program's own, the orphans its background jobs leave are reaped as they
// end, a kill ends one session's whole tree and nothing else, and a forced
// stop of many sessions says it stopped once all of them are gone.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kyt-ipc/broker_query.h"
#include "kyt-platform/local_socket.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::eventually;

// The state letter of /proc/<pid>/stat; '?' when there is no such process.
char state_of(platform::Pid pid) {
  const std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// The pids written one a line to `file`, once `count` lines are there.
std::optional<std::vector<platform::Pid>> pids_in(const fs::path& file, std::size_t count) {
  const std::string text = testing::read_file(file);
  std::vector<platform::Pid> out;
  std::istringstream in(text);
  for (platform::Pid pid = 0; in >> pid;) out.push_back(pid);
  if (out.size() < count || text.back() != '\n') return std::nullopt;
  return out;
}

class HostedProgramTree : public testing::KytTest {
 protected:
  void SetUp() override { ASSERT_TRUE(kyt.run({"daemon", "start"}, kInJob).exited_with(0)); }

  void TearDown() override {
    (void)kyt.run({"daemon", "stop", "--force"}, kInJob);
    const std::string pid = testing::read_file(kyt.kyt_home() / "daemon.pid");
    if (!pid.empty() && platform::pid_alive(static_cast<platform::Pid>(std::stoul(pid))))
      platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid)));
  }

  platform::Pid daemon_pid() const {
    return static_cast<platform::Pid>(std::stoul(testing::read_file(kyt.kyt_home() / "daemon.pid")));
  }

  // Hosts `sh -c script`; what the broker answered.
  proto::Spawned host(const std::string& script) {
    const auto entered = kyt.enter();
    auto client = daemon::connect_broker_for_query(std::chrono::seconds(20));
    EXPECT_TRUE(client) << client.error().text();
    if (!client) return {};
    proto::SpawnReq spawn;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", script};
    spawn.rows = 24;
    spawn.cols = 80;
    auto spawned = client->spawn(spawn);
    EXPECT_TRUE(spawned) << spawned.error().text();
    return spawned ? *spawned : proto::Spawned{};
  }

  // Sends "kill" for one session over a connection of its own.
  void kill_session(std::uint64_t id) {
    auto conn = platform::connect_local_socket_in(kyt.runtime_dir() / "kyt",
                                                  proto::socket_names_for(kyt.kyt_home()).broker);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(proto::send_hello(*conn, proto::Role::Brain));
    ASSERT_TRUE(proto::write_ipc_frame(*conn, proto::record_envelope("kill", proto::KillReq{id})));
  }

  // Hosts `n` sessions, each running two background jobs, and waits until
  // every program runs both.
  void host_sessions_with_jobs(std::size_t n) {
    std::vector<platform::Pid> programs;
    for (std::size_t i = 0; i < n; ++i) {
      const proto::Spawned spawned = host("sleep 300 & sleep 300 & wait");
      ASSERT_TRUE(spawned.pid) << "session " << i;
      programs.push_back(*spawned.pid);
    }
    const auto jobs_running = [&] {
      std::map<platform::Pid, std::size_t> jobs;
      for (const auto& [pid, parent] : platform::process_table()) {
        if (platform::process_command_line(pid) == "sleep 300") ++jobs[parent];
      }
      for (const platform::Pid program : programs) {
        if (jobs[program] != 2) return false;
      }
      return true;
    };
    ASSERT_TRUE(eventually(jobs_running, std::chrono::seconds(90)));
  }

  static inline const testing::EnvOverrides kInJob{{"KYT_FORCE_LAUNCH_RUNG", "injob"}};
};

// A program that never waits for children it did not start is left no
// zombie by the background jobs of the shells it ran: each is reaped as it
// ends. The pid the spawn reports is the program's own.
TEST_F(HostedProgramTree, OrphansOfAHostedProgramLeaveNoZombie) {
  const fs::path jobs = kyt.root() / "jobs";
  const proto::Spawned spawned =
      host("for i in 1 2 3 4 5; do sh -c 'sleep 1 & echo $! >> " + jobs.string() + "'; done; exec sleep 300");
  ASSERT_TRUE(spawned.pid);
  const platform::Pid program = *spawned.pid;
  std::optional<std::vector<platform::Pid>> orphans;
  ASSERT_TRUE(eventually([&] { return (orphans = pids_in(jobs, 5)).has_value(); })) << testing::read_file(jobs);
  ASSERT_TRUE(eventually([&] { return platform::process_command_line(program) == "sleep 300"; }))
      << platform::process_command_line(program).value_or("(none)");
  for (const platform::Pid orphan : *orphans) {
    EXPECT_TRUE(eventually([&] { return state_of(orphan) == '?'; }))
        << "orphan " << orphan << " is left as " << state_of(orphan);
  }
  for (const platform::Pid pid : platform::descendant_pids(daemon_pid())) {
    EXPECT_NE(state_of(pid), 'Z') << pid << " " << platform::process_command_line(pid).value_or("");
  }
  EXPECT_EQ(state_of(program), 'S');
}

// A kill ends the session's program and what it left behind in a session
// of its own (an orphan by then); another session's tree lives on, and so
// does the daemon.
TEST_F(HostedProgramTree, KillEndsTheSessionsWholeTreeAndNothingElse) {
  const auto script = [&](const std::string& tag) {
    return "sh -c 'setsid sleep 3001 & echo $! > " + (kyt.root() / tag).string() + "'; exec sleep 3000";
  };
  const proto::Spawned ended = host(script("ended"));
  const proto::Spawned other = host(script("other"));
  ASSERT_TRUE(ended.pid && other.pid);
  std::optional<std::vector<platform::Pid>> ended_orphan, other_orphan;
  ASSERT_TRUE(eventually([&] {
    return (ended_orphan = pids_in(kyt.root() / "ended", 1)) && (other_orphan = pids_in(kyt.root() / "other", 1));
  }));
  ASSERT_TRUE(eventually([&] { return platform::process_command_line(ended_orphan->front()) == "sleep 3001"; }));
  ASSERT_TRUE(eventually([&] { return platform::process_command_line(*ended.pid) == "sleep 3000"; }));

  kill_session(ended.session_id);
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(*ended.pid); })) << "the program";
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(ended_orphan->front()); })) << "its orphan";
  EXPECT_TRUE(platform::pid_alive(*other.pid));
  EXPECT_TRUE(platform::pid_alive(other_orphan->front()));
  EXPECT_TRUE(platform::pid_alive(daemon_pid()));
}

// A forced stop of a daemon hosting 150 sessions, each with two background
// jobs, takes a while on a busy machine: the stop waits while the daemon
// ends them, says DAEMON_STOPPED (after a DAEMON_STOPPING line when it took
// long), and leaves no process of the daemon or its sessions behind.
TEST_F(HostedProgramTree, ForcedStopOfManySessionsSaysStoppedWhenAllAreGone) {
  constexpr std::size_t kSessions = 150;
  ASSERT_NO_FATAL_FAILURE(host_sessions_with_jobs(kSessions));

  // The daemon and everything below it, each known by its start time so a
  // reused pid is not taken for a survivor.
  std::vector<std::pair<platform::Pid, std::uint64_t>> recorded;
  const platform::Pid broker = daemon_pid();
  std::vector<platform::Pid> all = platform::descendant_pids(broker);
  all.push_back(broker);
  for (const platform::Pid pid : all) {
    if (auto ticks = platform::process_start_ticks(pid)) recorded.emplace_back(pid, *ticks);
  }
  ASSERT_GE(recorded.size(), 3 * kSessions);

  const testing::ProcessResult stop =
      kyt.run({"daemon", "stop", "--force"}, kInJob, std::nullopt, std::chrono::seconds(150));
  ASSERT_TRUE(stop.exited_with(0)) << stop.describe();
  ASSERT_TRUE(stop.err.ends_with("DAEMON_STOPPED\n")) << stop.describe();
  std::istringstream lines(stop.err.substr(0, stop.err.size() - std::string_view("DAEMON_STOPPED\n").size()));
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("DAEMON_STOPPING: ")) << line;

  for (const auto& [pid, ticks] : recorded) {
    EXPECT_FALSE(platform::pid_alive(pid) && platform::process_start_ticks(pid) == ticks)
        << pid << " " << platform::process_command_line(pid).value_or("") << " outlived DAEMON_STOPPED";
  }
}

// A broker killed outright cannot end what it ran: each hosted program's
// reaper then ends the program and the jobs it left, also one that ignores
// the hang-up, and a start afterwards serves as usual.
TEST_F(HostedProgramTree, ABrokerKilledOutrightLeavesNoJobOfItsPrograms) {
  const fs::path jobs = kyt.root() / "jobs";
  const proto::Spawned spawned =
      host("(trap '' HUP; exec sleep 3002) & echo $! >> " + jobs.string() + "; exec sleep 3003");
  ASSERT_TRUE(spawned.pid);
  std::optional<std::vector<platform::Pid>> job;
  ASSERT_TRUE(eventually([&] { return (job = pids_in(jobs, 1)).has_value(); }));
  const platform::Pid kept = job->front();
  ASSERT_TRUE(eventually([&] { return platform::process_command_line(kept) == "sleep 3002"; }));
  const std::optional<std::uint64_t> ticks = platform::process_start_ticks(kept);
  const std::optional<std::uint64_t> program_ticks = platform::process_start_ticks(*spawned.pid);

  ASSERT_EQ(::kill(static_cast<pid_t>(daemon_pid()), SIGKILL), 0);
  const auto gone = [](platform::Pid pid, std::optional<std::uint64_t> started) {
    return !platform::pid_alive(pid) || platform::process_start_ticks(pid) != started;
  };
  EXPECT_TRUE(eventually([&] { return gone(kept, ticks); })) << "the job that ignores the hang-up lives on";
  EXPECT_TRUE(eventually([&] { return gone(*spawned.pid, program_ticks); }));
  if (!gone(kept, ticks)) platform::kill_process_tree(kept);

  const testing::ProcessResult started = kyt.run({"daemon", "start"}, kInJob);
  EXPECT_TRUE(started.exited_with(0)) << started.describe();
}

// A start while a forced stop of 150 sessions is under way: status says the
// daemon is stopping, and the start waits for the stop to end, then starts a
// fresh daemon that serves.
TEST_F(HostedProgramTree, StartDuringAForcedStopStartsAFreshDaemonOnceTheStopEnds) {
  ASSERT_NO_FATAL_FAILURE(host_sessions_with_jobs(150));
  const platform::Pid broker = daemon_pid();
  const std::optional<std::uint64_t> ticks = platform::process_start_ticks(broker);
  testing::ProcessResult stop;
  std::thread stopper(
      [&] { stop = kyt.run({"daemon", "stop", "--force"}, kInJob, std::nullopt, std::chrono::seconds(150)); });
  const std::string stopping = "daemon: stopping (pid " + std::to_string(broker) + ")";
  std::string seen;
  const bool said_stopping = eventually([&] {
    seen = kyt.run({"daemon", "status"}).out;
    return seen.starts_with(stopping);
  });
  const testing::ProcessResult start =
      kyt.run({"daemon", "start"}, kInJob, std::nullopt, std::chrono::seconds(200));
  stopper.join();
  EXPECT_TRUE(said_stopping) << seen;
  ASSERT_TRUE(stop.err.ends_with("DAEMON_STOPPED\n")) << stop.describe();
  EXPECT_FALSE(platform::pid_alive(broker) && platform::process_start_ticks(broker) == ticks);
  ASSERT_TRUE(start.exited_with(0)) << start.describe();
  EXPECT_TRUE(start.err.ends_with("DAEMON_STARTED\n")) << start.describe();
  const platform::Pid fresh = daemon_pid();
  EXPECT_NE(fresh, broker);
  EXPECT_TRUE(platform::pid_alive(fresh));
  EXPECT_TRUE(kyt.run({"daemon", "status"}).out.starts_with("daemon: running (pid " + std::to_string(fresh) + ")"));
}

}  // namespace
}  // namespace kyt::cli
