// The real daemon kept available under pressure: floods of idle
// connections, a low open-file limit, a task limit, frames that claim more
// than they send, stops followed at once by starts, concurrent starts, and
// starts that cannot work. Each test runs in its own data home and runtime
// folder and ends the daemons it started.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-delivery/agent_delivery.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-ipc/conn_gate.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-platform/file_lock.h"
#include "kyt-platform/local_socket.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/shell_info_store.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::eventually;
using kyt::testing::KytTest;
using kyt::testing::ProcessResult;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::optional<platform::Pid> brain_of(platform::Pid broker) {
  for (platform::Pid p : platform::descendant_pids(broker)) {
    auto cmd = platform::process_command_line(p);
    if (cmd && cmd->find("daemon brain") != std::string::npos) return p;
  }
  return std::nullopt;
}

// Resident memory of a process in KiB (0 when unknown).
std::uint64_t resident_kib(platform::Pid pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// Whether no thread of `pid` is running or waiting to run.
bool all_threads_asleep(platform::Pid pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = testing::read_file(task.path() / "stat");
    const auto end = stat.rfind(") ");
    if (end == std::string::npos || end + 2 >= stat.size()) continue;
    if (stat[end + 2] == 'R') return false;
    any = true;
  }
  return any;
}

class DaemonAvail : public KytTest {
 protected:
  fs::path run_dir() const { return kyt.runtime_dir() / "kyt"; }
  proto::SocketNames names() const { return proto::socket_names_for(kyt.kyt_home()); }
  fs::path log_path() const { return kyt.kyt_home() / "logs" / "daemon.stderr.log"; }
  std::string log() const { return testing::read_file(log_path()); }

  ProcessResult daemon(const std::vector<std::string>& args, testing::EnvOverrides extra = {}) const {
    extra.try_emplace("KYT_FORCE_LAUNCH_RUNG", "injob");
    std::vector<std::string> argv{"daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kyt.run(argv, extra);
  }

  // Any other command, run as `daemon` runs them.
  ProcessResult daemon_cli(const std::vector<std::string>& args) const {
    return kyt.run(args, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}});
  }

  platform::Pid daemon_pid() const {
    const std::string text = testing::read_file(kyt.kyt_home() / "daemon.pid");
    return text.empty() ? 0 : static_cast<platform::Pid>(std::stoul(text));
  }

  bool daemon_answers() const {
    return daemon({"status"}).out.starts_with("daemon: running");
  }

  // `kyt daemon run` in the foreground as a child of this test, with its
  // open-file limit lowered to `files` first when given (the limit is
  // inherited).
  pid_t run_foreground(std::optional<rlim_t> files = std::nullopt, const testing::EnvOverrides& extra = {}) {
    const std::vector<std::string> env =
        testing::apply_env(testing::apply_env(testing::clean_env(), kyt.overrides()), extra);
    if (!testing::private_kyt_env(env)) return -1;
    const std::string exe = testing::kyt_binary().string();
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const char* argv[] = {exe.c_str(), "daemon", "run", nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (files) {
        const rlimit limit{*files, *files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::setpgid(0, 0);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::close_range(3, ~0U, 0);
      ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    foreground_.push_back(pid);
    return pid;
  }

  void TearDown() override {
    (void)daemon({"stop", "--force"});
    if (const platform::Pid pid = daemon_pid(); pid != 0 && platform::pid_alive(pid)) platform::kill_process_tree(pid);
    for (pid_t pid : foreground_) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::vector<pid_t> foreground_;
};

// Opens `n` connections to `name` that say hello and then nothing (a
// connection the server closes at once may fail its hello; it is kept).
std::vector<platform::LocalStream> idle_clients(const fs::path& dir, const std::string& name, int n) {
  std::vector<platform::LocalStream> out;
  for (int i = 0; i < n; ++i) {
    auto conn = platform::connect_local_socket_in(dir, name);
    if (!conn) continue;
    (void)proto::send_hello(*conn, proto::Role::Brain);
    out.push_back(std::move(*conn));
  }
  return out;
}

// How many of `conns` the other side has closed.
std::size_t closed_by_peer(std::vector<platform::LocalStream>& conns) {
  std::size_t n = 0;
  for (auto& c : conns) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0) ++n;
  }
  return n;
}

// A flood of idle connections, far past what the daemon's open-file limit
// allows, is refused past the bound with one line per socket; a new brain
// gets through while the broker is full, and once the flood ends both
// sockets serve again.
TEST_F(DaemonAvail, FloodUnderALowFileLimitLeavesTheDaemonServing) {
  // The brain's periodic reconcile passes open and close connections of
  // their own; one that ends during the flood frees a place, which the
  // flood takes again, a second episode at the bound.
  const pid_t broker = run_foreground(200, {{"KYT_LIVEHOST_RECONCILE_DISABLE", "1"}});
  const std::size_t bound = daemon::connection_bound_for(200);
  ASSERT_TRUE(eventually([&] { return daemon_answers(); })) << log();
  std::optional<platform::Pid> brain;
  ASSERT_TRUE(eventually([&] { return (brain = brain_of(broker)).has_value(); }));
  ASSERT_TRUE(eventually([&] { return log().find("BRAIN_UP:") != std::string::npos; })) << log();

  auto broker_flood = idle_clients(run_dir(), names().broker, 300);
  auto seed_flood = idle_clients(run_dir(), names().seed, 300);
  ASSERT_EQ(broker_flood.size(), 300u);
  ASSERT_EQ(seed_flood.size(), 300u);
  // The brain holds one of the broker's places.
  EXPECT_TRUE(eventually([&] { return closed_by_peer(broker_flood) == 300 - (bound - 1); }))
      << closed_by_peer(broker_flood) << " of 300 refused, bound " << bound;
  EXPECT_TRUE(eventually([&] { return closed_by_peer(seed_flood) == 300 - bound; }))
      << closed_by_peer(seed_flood) << " of 300 refused, bound " << bound;
  std::string text = log();
  EXPECT_EQ(count_of(text, "CONN_LIMIT: " + names().broker), 1u) << text;
  EXPECT_EQ(count_of(text, "CONN_LIMIT: " + names().seed), 1u) << text;
  EXPECT_EQ(count_of(text, "CONN_LIMIT_EASED"), 0u) << text;

  // The brain dies; its place is taken by a client of this test before the
  // next brain (started after a 4 s back-off) connects, which still gets
  // through. The place is free once a query is answered.
  ASSERT_EQ(::kill(static_cast<pid_t>(*brain), SIGKILL), 0);
  std::optional<daemon::BrokerClient> placed;
  {
    const auto entered = kyt.enter();
    ASSERT_TRUE(eventually([&] {
      auto client = daemon::connect_broker_for_query(std::chrono::seconds(5));
      if (!client || !client->sessions()) return false;
      placed.emplace(std::move(*client));
      return true;
    })) << log();
  }
  auto more = idle_clients(run_dir(), names().broker, 19);
  ASSERT_EQ(more.size(), 19u);
  EXPECT_TRUE(eventually([&] { return closed_by_peer(more) == 19; })) << closed_by_peer(more);
  // The new brain is through once it has resumed and made its first pass,
  // which starts its network consumers; or it lost the broker.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string t = log();
        const auto up = t.find("generation 1, start-reason");
        return up != std::string::npos && (t.find("BRAIN_NET_CONSUMERS_UP", up) != std::string::npos ||
                                           t.find("BRAIN_BROKER_LOST", up) != std::string::npos);
      },
      std::chrono::seconds(60)))
      << log();
  text = log();
  EXPECT_EQ(text.find("BRAIN_RESUME_NONFATAL"), std::string::npos) << text;
  EXPECT_EQ(text.find("BRAIN_BROKER_LOST"), std::string::npos) << text;

  broker_flood.clear();
  seed_flood.clear();
  more.clear();
  placed.reset();
  EXPECT_TRUE(platform::pid_alive(static_cast<platform::Pid>(broker)));
  EXPECT_TRUE(eventually([&] { return daemon_answers(); })) << log();
  {
    const auto entered = kyt.enter();
    auto client = daemon::connect_broker_for_query(std::chrono::seconds(20));
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_TRUE(client->sessions()) << log();
  }
  EXPECT_NE(log().find("CONN_LIMIT_EASED: " + names().broker), std::string::npos) << log();

  auto r = daemon({"stop"});
  EXPECT_EQ(r.err, "DAEMON_STOPPED\n");
}

// With the broker socket full, a client turned away is told why, and
// `daemon status` says the broker refused it at its limit.
TEST_F(DaemonAvail, StatusAtTheConnectionLimitSaysTheBrokerRefused) {
  run_foreground(200);
  const std::size_t bound = daemon::connection_bound_for(200);
  ASSERT_TRUE(eventually([&] { return daemon_answers(); })) << log();
  ASSERT_TRUE(eventually([&] { return log().find("BRAIN_UP:") != std::string::npos; })) << log();
  // Past the bound the broker turns clients away: at least the five over
  // it, more by as many as the daemon's own connections (its brain's, one
  // or two at a time) take.
  auto flood = idle_clients(run_dir(), names().broker, static_cast<int>(bound) + 5);
  ASSERT_TRUE(eventually([&] { return closed_by_peer(flood) >= 5; })) << closed_by_peer(flood);
  auto refused = platform::connect_local_socket_in(run_dir(), names().broker);
  ASSERT_TRUE(refused);
  auto frame = proto::read_ipc_frame(*refused);
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->kind, "error");
  const std::string limit = "(" + names().broker + " serves " + std::to_string(bound) + " connections at once)";
  const auto status = daemon({"status"});
  EXPECT_NE(status.out.find("broker image: not reported — the broker refused this query at its connection limit " +
                            limit + "; try again once some of its connections close."),
            std::string::npos)
      << status.describe();
}

// Frames that announce 16 MiB and send a few bytes cost the broker what
// arrived, not what was announced.
TEST_F(DaemonAvail, AnnouncedFrameLengthsAreNotAllocatedAhead) {
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  const platform::Pid broker = daemon_pid();
  const std::uint64_t before = resident_kib(broker);
  auto clients = idle_clients(run_dir(), names().broker, 24);
  ASSERT_EQ(clients.size(), 24u);
  const char claim[4] = {1, 0, 0, 0};  // 16 MiB
  for (auto& c : clients) ASSERT_TRUE(c.write_all(std::string_view(claim, 4), std::string(100, '{')));
  // Wait until the broker has read every byte sent.
  ASSERT_TRUE(eventually([&] {
    for (auto& c : clients) {
      int queued = 0;
      if (::ioctl(c.fd(), SIOCOUTQ, &queued) != 0 || queued != 0) return false;
    }
    return true;
  }));
  // Whatever the broker does with what it read is done once none of its
  // threads is left running.
  ASSERT_TRUE(eventually([&] { return all_threads_asleep(broker); }));
  const std::uint64_t after = resident_kib(broker);
  EXPECT_LT(after, before + 64 * 1024) << "resident KiB before " << before << ", after " << after;
  clients.clear();
  EXPECT_TRUE(daemon_answers());
}

// With the broker at its task limit, connections it cannot give a thread are
// refused and the daemon keeps running; once threads can be started again
// it serves. The broker may start no thread at all while capped: a cap at
// its current tasks would give a place to any thread still ending when the
// cap is set (a closed connection's, say), and one place serves every
// connection that follows, as each gives it back when it ends.
TEST_F(DaemonAvail, ThreadLimitRefusesConnectionsAndKeepsServing) {
  testing::PidsCap cap("test");
  if (!cap.made()) GTEST_SKIP() << "no pids cgroup can be made here";
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  const platform::Pid broker = daemon_pid();
  ASSERT_TRUE(eventually([&] { return log().find("BRAIN_UP:") != std::string::npos; })) << log();
  ASSERT_TRUE(cap.shut(broker));

  for (int i = 0; i < 5; ++i) {
    // The broker may close the connection before the request is written.
    auto conn = platform::connect_local_socket_in(run_dir(), names().broker);
    ASSERT_TRUE(conn);
    (void)proto::send_hello(*conn, proto::Role::Brain);
    (void)proto::write_ipc_frame(*conn, proto::Envelope::make("sessions"));
    conn->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_FALSE(proto::read_ipc_frame(*conn)) << "a connection without a thread is refused";
  }
  EXPECT_TRUE(platform::pid_alive(broker)) << log();
  EXPECT_EQ(count_of(log(), "CONN_THREAD_REFUSED: " + names().broker), 1u) << log();

  ASSERT_TRUE(cap.lift());
  {
    const auto entered = kyt.enter();
    auto client = daemon::connect_broker_for_query(std::chrono::seconds(20));
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_TRUE(client->sessions()) << log();
  }
  EXPECT_TRUE(platform::pid_alive(broker));
}

// DAEMON_STOPPED means the daemon's processes are gone (a hosted program
// that takes a while to end included), so a start right after binds
// everything afresh.
TEST_F(DaemonAvail, StopEndsTheProcessesBeforeItSaysStopped) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(daemon({"start"}).exited_with(0));
    const platform::Pid broker = daemon_pid();
    std::optional<platform::Pid> brain;
    ASSERT_TRUE(eventually([&] { return (brain = brain_of(broker)).has_value(); }));
    std::optional<platform::Pid> hosted;
    if (round == 0) {
      // A program holding a few hundred MB needs a moment to end.
      const auto entered = kyt.enter();
      auto client = daemon::connect_broker_for_query(std::chrono::seconds(20));
      ASSERT_TRUE(client) << client.error().text();
      proto::SpawnReq spawn;
      spawn.program = "/bin/sh";
      spawn.args = {"-c", "x=$(head -c 400000000 /dev/zero | tr '\\0' a); sleep 300"};
      spawn.rows = 24;
      spawn.cols = 80;
      auto spawned = client->spawn(spawn);
      ASSERT_TRUE(spawned) << spawned.error().text();
      hosted = spawned->pid;
      ASSERT_TRUE(eventually([&] { return resident_kib(*hosted) > 300 * 1024; }, std::chrono::seconds(60)));
    }
    auto r = daemon({"stop", "--force"});
    ASSERT_EQ(r.err, "DAEMON_STOPPED\n") << log();
    EXPECT_FALSE(platform::pid_alive(broker));
    EXPECT_FALSE(platform::pid_alive(*brain));
    if (hosted) {
      EXPECT_FALSE(platform::pid_alive(*hosted));
    }
  }
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  auto r = daemon({"status"}, {{"NO_COLOR", "1"}});
  EXPECT_NE(r.out.find("broker image: 0.30.5 (matches installed)\n"), std::string::npos) << r.out;
  EXPECT_EQ(log().find("BROKER_BIND_FAIL"), std::string::npos) << log();
}

// The running kyt processes whose command line holds `command` (as "daemon
// run"), told apart from other tests' by the data home `home` in their
// environment.
std::vector<platform::Pid> kyt_processes_of(const fs::path& home, const std::string& command) {
  std::vector<platform::Pid> out;
  const std::string wanted = "KYT_HOME=" + home.string();
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<platform::Pid>(std::stoul(name));
    auto cmd = platform::process_command_line(pid);
    if (!cmd || cmd->find(command) == std::string::npos || !platform::pid_alive(pid)) continue;
    const std::string env = testing::read_file(entry.path() / "environ");
    std::size_t at = 0;
    while (at < env.size()) {
      const std::size_t end = std::min(env.find('\0', at), env.size());
      if (env.compare(at, end - at, wanted) == 0) {
        out.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

// The `kyt daemon run` processes serving (or starting to serve) `home`.
std::vector<platform::Pid> daemons_of(const fs::path& home) { return kyt_processes_of(home, "daemon run"); }

// The live processes whose command line holds `text`.
std::vector<platform::Pid> running_with(const std::string& text) {
  std::vector<platform::Pid> out;
  for (const auto& [pid, parent] : platform::process_table()) {
    auto cmd = platform::process_command_line(pid);
    if (cmd && cmd->find(text) != std::string::npos && platform::pid_alive(pid)) out.push_back(pid);
  }
  return out;
}

// True while `pid` waits for a file lock that another holds.
bool waits_for_a_lock(platform::Pid pid) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string number, arrow, kind, advisory, mode;
    platform::Pid waiter = 0;
    words >> number >> arrow;
    if (arrow != "->") continue;
    words >> kind >> advisory >> mode >> waiter;
    if (waiter == pid) return true;
  }
  return false;
}

// A start a few milliseconds behind a stop. DAEMON_STOPPED means the stopped
// daemon's broker and brain are gone; the start either said the daemon runs
// (the old one still answered its probe; nothing is left running once the
// stop ends) or brought up a fresh daemon that answers. Never two daemons for
// one data home, nor the stopped one still running.
TEST_F(DaemonAvail, StartRacingAStopLeavesOneFreshDaemonOrNone) {
  const fs::path home = kyt.kyt_home();
  for (const int behind_ms : {0, 3, 10, 25, 60, -1}) {
    SCOPED_TRACE(behind_ms);
    if (!daemon_answers()) {
      ASSERT_TRUE(daemon({"start"}).exited_with(0)) << log();
    }
    const platform::Pid broker = daemon_pid();
    std::optional<platform::Pid> brain;
    ASSERT_TRUE(eventually([&] { return (brain = brain_of(broker)).has_value(); }));

    ProcessResult stop;
    bool broker_left = true;
    bool brain_left = true;
    std::thread stopper([&] {
      stop = daemon({"stop"});
      broker_left = platform::pid_alive(broker);
      brain_left = platform::pid_alive(*brain);
    });
    // -1: the start follows the stop's end.
    if (behind_ms < 0) stopper.join();
    if (behind_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(behind_ms));
    const ProcessResult start = daemon({"start"});
    if (stopper.joinable()) stopper.join();

    ASSERT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
    EXPECT_FALSE(broker_left) << "broker " << broker << " outlived DAEMON_STOPPED";
    EXPECT_FALSE(brain_left) << "brain " << *brain << " outlived DAEMON_STOPPED";
    EXPECT_FALSE(platform::pid_alive(broker));
    ASSERT_TRUE(start.exited_with(0)) << start.describe() << log();
    if (start.err == "DAEMON_ALREADY_RUNNING\n") {
      ASSERT_GE(behind_ms, 0) << "a start after the stop ended found a daemon";
      EXPECT_FALSE(daemon_answers());
      EXPECT_TRUE(eventually([&] { return daemons_of(home).empty(); })) << daemons_of(home).size();
      continue;
    }
    ASSERT_NE(start.err.find("DAEMON_STARTED\n"), std::string::npos) << start.err;
    EXPECT_TRUE(daemon_answers()) << log();
    const platform::Pid fresh = daemon_pid();
    EXPECT_NE(fresh, broker);
    EXPECT_TRUE(platform::pid_alive(fresh));
    // A launched daemon that lost the data home steps aside once its wait for
    // the instance lock is over; then only the fresh one is left.
    std::vector<platform::Pid> left;
    EXPECT_TRUE(eventually([&] { return (left = daemons_of(home)) == std::vector<platform::Pid>{fresh}; }))
        << left.size() << " daemons, fresh " << fresh;
  }
}

// Daemons started together: one serves, the ones that lost the race for the
// data home wait for it; a stop the moment the winner serves leaves no
// daemon, as the losers that take the data home after it see the stop.
TEST_F(DaemonAvail, StopAfterConcurrentStartsLeavesNoDaemon) {
  const daemon::SocketAddr seed(run_dir(), names().seed);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<pid_t> runs;
    for (int i = 0; i < 4; ++i) runs.push_back(run_foreground());
    // Stopped the moment it serves, before the losers may have seen it
    // serve.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!daemon::probe_seed(seed, std::chrono::milliseconds(500))) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << log();
    }
    const daemon::StopOutcome stop = [&] {
      const auto entered = kyt.enter();
      return daemon::request_daemon_stop();
    }();
    ASSERT_EQ(stop.kind, daemon::StopOutcome::Kind::StopConfirmed) << stop.error.text();
    // Every run ends (the losers once they have the data home, or their wait
    // for it is over); the bound only keeps a run that never ends from
    // hanging the test.
    std::vector<pid_t> running = runs;
    EXPECT_TRUE(eventually([&] {
      std::erase_if(running, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
      return running.empty();
    })) << running.size() << " daemons still run, the first " << running.front();
    EXPECT_FALSE(daemon_answers());
  }
}

// Starts racing each other: only the start whose daemon serves says it
// launched one, naming that daemon's pid; the others say a daemon runs.
TEST_F(DaemonAvail, ConcurrentStartsNameOnlyTheDaemonThatServes) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<ProcessResult> starts(3);
    std::vector<std::thread> starters;
    for (ProcessResult& r : starts) {
      starters.emplace_back([&] { r = daemon({"start"}, {{"KYT_FORCE_LAUNCH_RUNG", "breakaway"}}); });
    }
    for (std::thread& t : starters) t.join();
    const std::string serving = std::to_string(daemon_pid());
    int started = 0;
    for (const ProcessResult& r : starts) {
      EXPECT_TRUE(r.exited_with(0)) << r.describe();
      if (r.err == "DAEMON_ALREADY_RUNNING\n") continue;
      ++started;
      // Root has no unelevated user to hand the daemon to, and says so.
      const std::string elevated =
          ::geteuid() == 0
              ? "ELEVATED_DAEMON: started as root with no sudo user to run as \u2014 the daemon runs as root, for the "
                "data home " + kyt.kyt_home().string() + "\n"
              : "";
      EXPECT_EQ(r.err, elevated + "DAEMON_LAUNCH_VIA_BREAKAWAY: pid " + serving + "\nDAEMON_STARTED\n")
          << r.describe();
    }
    EXPECT_EQ(started, 1);
    ASSERT_EQ(daemon({"stop"}).err, "DAEMON_STOPPED\n");
    EXPECT_TRUE(eventually([&] { return daemons_of(kyt.kyt_home()).empty(); }));
  }
}

// A stop while daemons are still starting (they hold the data home but do
// not serve yet) stops them too: it says DAEMON_STOPPED, and neither the
// starting daemon nor one waiting behind it for the data home serves after.
// Holding the broker socket's name keeps the starting daemon from serving
// until the stop has come.
TEST_F(DaemonAvail, StopDuringStartUpStopsTheStartingDaemons) {
  const fs::path home = kyt.kyt_home();
  fs::create_directories(run_dir());
  fs::permissions(run_dir(), fs::perms::owner_all, fs::perm_options::replace);
  fs::path instance_lock;
  {
    const auto entered = kyt.enter();
    auto files = daemon::instance_files();
    ASSERT_TRUE(files) << files.error().text();
    instance_lock = files->lock;
  }
  for (const int starts : {1, 2}) {
    SCOPED_TRACE(starts);
    auto broker_name = platform::FileLock::acquire(run_dir() / (names().broker + ".lock"));
    ASSERT_TRUE(broker_name);
    std::vector<ProcessResult> started(starts);
    std::vector<std::thread> starters;
    for (int i = 0; i < starts; ++i) starters.emplace_back([&, i] { started[i] = daemon({"start"}); });
    ASSERT_TRUE(eventually([&] { return daemons_of(home).size() == static_cast<std::size_t>(starts); }));
    ASSERT_TRUE(eventually([&] { return daemon::instance_lock_held(instance_lock); }));
    ASSERT_FALSE(daemon_answers());

    const ProcessResult stop = daemon({"stop", "--force"});
    broker_name->release();
    EXPECT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
    // Once the starts have given up and their daemons have ended, none
    // serves.
    for (std::thread& t : starters) t.join();
    for (const ProcessResult& r : started) {
      EXPECT_EQ(r.err.find("DAEMON_STARTED"), std::string::npos) << r.describe();
      // A start that did not see its daemon answer says the stop came.
      if (!r.exited_with(0)) {
        EXPECT_NE(r.err.find("DAEMON_START_FAIL: a `kyt daemon stop` came while the daemon was starting"),
                  std::string::npos)
            << r.describe();
      }
    }
    EXPECT_TRUE(eventually([&] { return daemons_of(home).empty(); })) << daemons_of(home).size();
    EXPECT_FALSE(daemon_answers()) << log();
    EXPECT_NE(log().find("DAEMON_EXIT: a `kyt daemon stop` came while this daemon was starting"), std::string::npos)
        << log();
  }
  // A start after the stop serves as usual.
  ASSERT_TRUE(daemon({"start"}).exited_with(0)) << log();
  EXPECT_TRUE(daemon_answers());
}

// A shell spawned with `kyt shell spawn` runs outside the broker; a plain
// stop names it among what stopping would kill, and a forced stop ends it
// (with what it started) before it says DAEMON_STOPPED.
TEST_F(DaemonAvail, ForcedStopEndsHostedShells) {
  const fs::path adapter = kyt.root() / "src" / "loop";
  fs::create_directories(adapter);
  std::ofstream(adapter / "manifest.toml")
      << "[adapter]\nname = \"loop\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
         "[shell]\nspawn = 'sh -c \"sleep 300 & wait\" {link_token}'\n";
  ASSERT_TRUE(kyt.run({"adapter", "add", adapter.string()}).exited_with(0));
  ASSERT_TRUE(daemon({"start"}).exited_with(0)) << log();
  const platform::Pid broker = daemon_pid();
  const ProcessResult spawned = kyt.run({"shell", "spawn", "loop", "--owner", "bob"});
  ASSERT_TRUE(spawned.exited_with(0)) << spawned.describe();
  const auto at = spawned.err.find(" pid=");
  ASSERT_NE(at, std::string::npos) << spawned.err;
  const auto shell = static_cast<platform::Pid>(std::stoul(spawned.err.substr(at + 5)));
  const std::string name = spawned.err.substr(std::string("SHELL_SPAWNED:").size(),
                                              spawned.err.find(' ') - std::string("SHELL_SPAWNED:").size());
  std::vector<platform::Pid> tree;
  ASSERT_TRUE(eventually([&] { return !(tree = platform::descendant_pids(shell)).empty(); }));
  tree.push_back(shell);

  const ProcessResult refused = daemon({"stop"});
  EXPECT_TRUE(refused.exited_with(3)) << refused.describe();
  EXPECT_NE(refused.err.find("hosting 1 live session(s) that stopping would kill: bob/shells/" + name + "."),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("to stop anyway \u2014 the shells stay offline \u2014 or leave"), std::string::npos)
      << refused.err;

  const ProcessResult stop = daemon({"stop", "--force"});
  ASSERT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
  EXPECT_FALSE(platform::pid_alive(broker));
  for (const platform::Pid p : tree) EXPECT_FALSE(platform::pid_alive(p)) << "process " << p << " outlived the stop";
  const fs::path folder = store::shell_dir(kyt.kyt_home() / "ulkery", "bob", name);
  auto info = store::ShellInfo::read(folder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, "offline");
  EXPECT_FALSE(fs::exists(folder / "link.token"));
}

// A forced stop ends what hosted programs started too: an interactive
// shell's job, in a process group of its own, and a program that left for a
// session of its own (an orphan by then, its parent gone). Both are gone
// once the stop says DAEMON_STOPPED.
TEST_F(DaemonAvail, ForcedStopEndsWhatHostedProgramsStarted) {
  ASSERT_TRUE(daemon({"start"}).exited_with(0)) << log();
  const fs::path job_file = kyt.root() / "job.pid";
  const fs::path away_file = kyt.root() / "away.pid";
  const auto pid_in = [](const fs::path& file) -> std::optional<platform::Pid> {
    const std::string text = testing::read_file(file);
    if (text.empty() || text.back() != '\n') return std::nullopt;
    return static_cast<platform::Pid>(std::stoul(text));
  };
  std::optional<platform::Pid> job;
  std::optional<platform::Pid> away;
  {
    const auto entered = kyt.enter();
    auto client = daemon::connect_broker_for_query(std::chrono::seconds(20));
    ASSERT_TRUE(client) << client.error().text();
    proto::SpawnReq spawn;
    spawn.program = "/bin/bash";
    spawn.args = {"--norc", "--noprofile", "-i"};
    spawn.rows = 24;
    spawn.cols = 200;
    spawn.endpoint = "ep1";
    auto spawned = client->spawn(spawn);
    ASSERT_TRUE(spawned) << spawned.error().text();
    const std::string typed = "sleep 3000 & echo $! > " + job_file.string() + "\n" +
                              "setsid sh -c 'echo $$ > " + away_file.string() + "; exec sleep 3001' &\n";
    ASSERT_TRUE(client->input(std::span(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size())));
    ASSERT_TRUE(eventually([&] { return (job = pid_in(job_file)) && (away = pid_in(away_file)); }))
        << testing::read_file(job_file) << " / " << testing::read_file(away_file);
    ASSERT_TRUE(eventually([&] { return platform::process_command_line(*away) == "sleep 3001"; }));
  }
  EXPECT_TRUE(platform::pid_alive(*job));
  EXPECT_TRUE(platform::pid_alive(*away));

  const ProcessResult stop = daemon({"stop", "--force"});
  ASSERT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
  EXPECT_FALSE(platform::pid_alive(*job)) << "the shell's job outlived the stop";
  EXPECT_FALSE(platform::pid_alive(*away)) << "the program in a session of its own outlived the stop";
  for (const platform::Pid pid : {*job, *away}) {
    if (platform::pid_alive(pid)) platform::kill_process_tree(pid);
  }
}

// `kyt shell spawn` racing a forced stop: a spawn asked for before the stop
// either has its shell ended by the stop or starts none, wherever its launch
// lands (before the stop, during it, after it). The spawn is held back just
// before its launch by the owner's shell lock, taken here, and let go at
// points spread over the stop and after it.
TEST_F(DaemonAvail, ShellSpawnRacingAForcedStopLeavesNoShell) {
  const fs::path home = kyt.kyt_home();
  // The shell programs of this test, told apart by a sleep no other has.
  const std::string marker = "sleep 300." + std::to_string(::getpid());
  const fs::path adapter = kyt.root() / "src" / "loop";
  fs::create_directories(adapter);
  std::ofstream(adapter / "manifest.toml")
      << "[adapter]\nname = \"loop\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
         "[shell]\nspawn = 'sh -c \"" << marker << " & wait\" {link_token}'\n";
  ASSERT_TRUE(kyt.run({"adapter", "add", adapter.string()}).exited_with(0));
  const fs::path shells = store::shell_dir(home / "ulkery", "bob", "x").parent_path();
  fs::create_directories(shells);
  // -1: let go once the stop is over.
  for (const int release_ms : {0, 2, 5, 10, 15, 20, 30, 40, 60, 80, 120, 200, -1, -1}) {
    SCOPED_TRACE(release_ms);
    if (!daemon_answers()) {
      ASSERT_TRUE(daemon({"start"}).exited_with(0)) << log();
    }
    auto owner_lock = platform::FileLock::acquire(shells / ".lock");
    ASSERT_TRUE(owner_lock);
    ProcessResult spawned;
    std::thread spawner([&] { spawned = kyt.run({"shell", "spawn", "loop", "--owner", "bob"}); });
    const bool held_back = eventually([&] {
      const std::vector<platform::Pid> spawns = kyt_processes_of(home, "shell spawn");
      return spawns.size() == 1 && waits_for_a_lock(spawns.front());
    });
    ProcessResult stop;
    if (held_back) {
      std::thread stopper([&] { stop = daemon({"stop", "--force"}); });
      if (release_ms < 0) stopper.join();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(release_ms, 0)));
      owner_lock->release();
      if (stopper.joinable()) stopper.join();
    }
    owner_lock->release();
    spawner.join();
    ASSERT_TRUE(held_back) << spawned.describe();
    ASSERT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
    const std::vector<platform::Pid> left = running_with(marker);
    EXPECT_TRUE(left.empty()) << left.size() << " shell program(s) outlived the stop; the spawn: " << spawned.describe();
    for (const platform::Pid pid : left) platform::kill_process_tree(pid);
  }
}

// `kyt endpoint run --start` racing a forced stop: a run reported as failed
// leaves nothing that a later start brings up. Each run is held back just
// before it records the endpoint (the endpoint's record lock, taken here)
// and let go at points spread over the stop and after it; every run that
// failed has left no record, and the next daemon start runs none of their
// programs, while it brings back the session a stop ended.
TEST_F(DaemonAvail, FailedRunRacingAForcedStopLeavesNothingToBringUp) {
  const fs::path home = kyt.kyt_home();
  const fs::path adapter = kyt.root() / "src" / "noter";
  fs::create_directories(adapter);
  std::ofstream(adapter / "manifest.toml")
      << "[adapter]\nname = \"noter\"\nkind = \"harness\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
         "[session.self]\ncommand = \"noter.sh {id}\"\n";
  // Each start of the hosted program adds a line to started-<id>.
  std::ofstream(adapter / "noter.sh") << "#!/bin/sh\necho started >> \"$KYT_HOME/started-$1\"\nexec sleep 300\n";
  fs::permissions(adapter / "noter.sh", fs::perms::owner_all, fs::perm_options::add);
  ASSERT_TRUE(kyt.run({"adapter", "add", adapter.string()}).exited_with(0));
  const auto starts = [&](const std::string& id) { return count_of(testing::read_file(home / ("started-" + id)), "\n"); };
  const auto perch = [&](const std::string& id) { return home / "ulkery" / id; };

  std::map<std::string, std::size_t> failed;  // id -> its starts when it failed
  int round = 0;
  // -1: let go once the stop is over.
  for (const int release_ms : {0, 2, 5, 10, 15, 20, 30, 40, 60, 80, 120, -1}) {
    SCOPED_TRACE(release_ms);
    const std::string id = "r" + std::to_string(round++);
    if (!daemon_answers()) {
      ASSERT_TRUE(daemon({"start"}).exited_with(0)) << log();
    }
    fs::create_directories(perch(id));
    auto record_lock = store::lock_info(perch(id));
    ASSERT_TRUE(record_lock);
    ProcessResult ran;
    std::thread runner([&] { ran = daemon_cli({"endpoint", "run", "--adapter", "noter", "--id", id, "--start"}); });
    const bool held_back = eventually([&] {
      const std::vector<platform::Pid> runs = kyt_processes_of(home, "endpoint run");
      return runs.size() == 1 && waits_for_a_lock(runs.front());
    });
    ProcessResult stop;
    if (held_back) {
      std::thread stopper([&] { stop = daemon({"stop", "--force"}); });
      if (release_ms < 0) stopper.join();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(release_ms, 0)));
      record_lock->release();
      if (stopper.joinable()) stopper.join();
    }
    record_lock->release();
    runner.join();
    ASSERT_TRUE(held_back) << ran.describe();
    ASSERT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
    if (ran.exited_with(0)) continue;
    EXPECT_NE(ran.err.find("ENDPOINT_RUN_FAIL:" + id + ": "), std::string::npos) << ran.describe();
    EXPECT_FALSE(fs::exists(perch(id) / "info.json")) << "a failed run left its endpoint recorded: " << ran.describe();
    failed[id] = starts(id);
  }
  // A session that the last stop ended comes back at the next start, after
  // the runs that failed had their turn.
  const ProcessResult ran = daemon_cli({"endpoint", "run", "--adapter", "noter", "--id", "zz", "--start"});
  ASSERT_TRUE(ran.exited_with(0)) << ran.describe();
  ASSERT_TRUE(eventually([&] { return starts("zz") == 1; }));
  ASSERT_EQ(daemon({"stop", "--force"}).err, "DAEMON_STOPPED\n");
  ASSERT_TRUE(daemon({"start"}).exited_with(0)) << log();
  ASSERT_TRUE(eventually([&] { return starts("zz") == 2; }, std::chrono::seconds(30))) << log();
  for (const auto& [id, count] : failed) EXPECT_EQ(starts(id), count) << id << " was brought up after its run failed";
}

// A hosted program that registers its endpoint itself (`kyt ready`) leaves a
// listener's record, not a hosted session's: a forced stop still brings its
// session back at the next start, as the refusal says, and so does a start
// after the daemon was killed outright, which noted nothing as it went.
TEST_F(DaemonAvail, AForcedStopOrAKillBringsBackAHostedListener) {
  const fs::path adapter = kyt.root() / "src" / "listens";
  fs::create_directories(adapter);
  std::ofstream(adapter / "manifest.toml")
      << "[adapter]\nname = \"listens\"\nkind = \"harness\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
         "[session.self]\ncommand = \""
      << testing::kyt_binary().string() << " ready {id}\"\n";
  ASSERT_TRUE(kyt.run({"adapter", "add", adapter.string()}).exited_with(0));
  ASSERT_TRUE(daemon({"start"}).exited_with(0)) << log();
  const ProcessResult ran = daemon_cli({"endpoint", "run", "--adapter", "listens", "--id", "lis", "--start"});
  ASSERT_TRUE(ran.exited_with(0)) << ran.describe();
  const auto listed_online = [&] {
    const std::string out = daemon_cli({"endpoint", "list"}).out;
    return out.find("lis") != std::string::npos && out.find("ONLINE") != std::string::npos;
  };
  const auto listening = [&] {
    const auto entered = kyt.enter();
    return daemon::live_listener_address("lis", store::ulkery_dir()).has_value();
  };
  ASSERT_TRUE(eventually(listed_online)) << daemon_cli({"endpoint", "list"}).out;

  const ProcessResult refused = daemon({"stop"});
  EXPECT_TRUE(refused.exited_with(3)) << refused.describe();
  EXPECT_NE(refused.err.find("would kill: lis. Re-run with `kyt daemon stop --force` to stop anyway \u2014 they come "
                             "back on the next `kyt daemon start`"),
            std::string::npos)
      << refused.err;
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed outright" : "forced stop");
    ASSERT_TRUE(eventually(listening)) << log();
    if (killed) {
      const platform::Pid broker = daemon_pid();
      ASSERT_NE(broker, 0);
      ASSERT_EQ(::kill(static_cast<pid_t>(broker), SIGKILL), 0);
      ASSERT_TRUE(eventually([&] { return !platform::pid_alive(broker) && !listening(); })) << log();
    } else {
      ASSERT_EQ(daemon({"stop", "--force"}).err, "DAEMON_STOPPED\n") << log();
      EXPECT_FALSE(listed_online());
    }
    ASSERT_TRUE(daemon({"start"}).exited_with(0)) << log();
    ASSERT_TRUE(eventually(listed_online)) << daemon_cli({"endpoint", "list"}).out << log();
    // Listed online once its program has written its perch; a message is
    // taken live only once that program has bound and registered its
    // listener, just before it says READY.
    ASSERT_TRUE(eventually(listening)) << log();
    const ProcessResult sent =
        kyt.run({"send", "lis", "--from", "carol"}, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}}, "hi\n");
    EXPECT_EQ(sent.err, "SENT:lis\n") << sent.describe();
    EXPECT_FALSE(fs::exists(kyt.kyt_home() / "hosted-at-stop")) << "the note is taken by the start";
  }
}

// A detached start that cannot work says why, as the foreground run would,
// at once, instead of waiting out the start window.
TEST_F(DaemonAvail, FailedDetachedStartReportsTheCause) {
  // The runtime folder is checked before the foreground run's standard
  // error goes to the log, so its own line shows the cause.
  fs::create_directories(run_dir());
  ::chmod(run_dir().c_str(), 0777);
  const ProcessResult foreground = kyt.run({"daemon", "run"});
  ASSERT_TRUE(foreground.exited_with(1)) << foreground.describe();
  const auto at = foreground.err.find("DAEMON_EXIT: ");
  ASSERT_NE(at, std::string::npos) << foreground.err;
  ProcessResult start = daemon({"start"});
  EXPECT_TRUE(start.exited_with(1)) << start.describe();
  EXPECT_EQ(start.err, "DAEMON_START_FAIL: " + foreground.err.substr(at + 13));
  fs::remove_all(run_dir());

  // A data home that is a file: the daemon could not even open its log.
  const fs::path file = kyt.root() / "a-file";
  std::ofstream(file) << "x";
  start = daemon({"start"}, {{"KYT_HOME", file.string()}});
  EXPECT_TRUE(start.exited_with(1)) << start.describe();
  EXPECT_EQ(start.err, "DAEMON_START_FAIL: " + file.string() + " is not a folder: Not a directory (os error 20)\n");
}

// A start whose data home another process holds without serving waits out
// its window and then names the file to read: the daemon's log, where the
// daemon it launched wrote why it ended (it had no log of its own yet), and
// the holder when the lock records one.
TEST_F(DaemonAvail, AStartThatDoesNotComeUpNamesTheLogThatSaysWhy) {
  const fs::path lock_file = kyt.kyt_home() / "daemon.lock";
  const std::string held_text = "DAEMON_EXIT: another process holds this data home's lock (" + lock_file.string() +
                                ") and has not served; this daemon waited 3000 ms for it (pid ";
  const std::string holder_text = " — the daemon (pid " + std::to_string(::getpid()) +
                                  ") that holds this data home has not answered";
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "the holder is recorded" : "no holder recorded");
    std::error_code ec;
    fs::remove_all(kyt.kyt_home(), ec);
    fs::create_directories(kyt.kyt_home());
    if (recorded) {
      const auto ticks = platform::process_start_ticks(static_cast<platform::Pid>(::getpid()));
      ASSERT_TRUE(ticks);
      testing::write_file(lock_file, std::to_string(::getpid()) + " " + std::to_string(*ticks) + "\n");
    }
    auto held = platform::FileLock::acquire(lock_file);
    ASSERT_TRUE(held);
    const ProcessResult start = daemon({"start"});
    EXPECT_TRUE(start.exited_with(1)) << start.describe();
    EXPECT_NE(start.err.find("DAEMON_START_FAIL: daemon did not come up within the start window" +
                             (recorded ? holder_text : std::string()) + " — see " + log_path().string() + "\n"),
              std::string::npos)
        << start.describe();
    EXPECT_NE(log().find(held_text), std::string::npos) << log();
    EXPECT_FALSE(daemon_answers());
  }
}

// Commands of one data home whose environments name different runtime
// folders (as under sudo, which drops XDG_RUNTIME_DIR) meet one daemon: a
// second start finds it running, and a stop from either ends it.
TEST_F(DaemonAvail, CommandsWithDifferentRuntimeFoldersMeetOneDaemon) {
  const fs::path other_run = kyt.root() / "run2";
  fs::create_directories(other_run);
  fs::permissions(other_run, fs::perms::owner_all, fs::perm_options::replace);
  const testing::EnvOverrides with_xdg;
  const testing::EnvOverrides without_xdg{{"XDG_RUNTIME_DIR", other_run.string()}};
  for (const bool starter_has_xdg : {true, false}) {
    SCOPED_TRACE(starter_has_xdg);
    const testing::EnvOverrides& starter = starter_has_xdg ? with_xdg : without_xdg;
    const testing::EnvOverrides& other = starter_has_xdg ? without_xdg : with_xdg;
    auto started = daemon({"start"}, starter);
    ASSERT_TRUE(started.exited_with(0)) << started.describe();
    const platform::Pid pid = daemon_pid();
    auto again = daemon({"start"}, other);
    EXPECT_EQ(again.err, "DAEMON_ALREADY_RUNNING\n") << again.describe();
    EXPECT_TRUE(daemon({"status"}, other).out.starts_with("daemon: running"));
    EXPECT_EQ(daemons_of(kyt.kyt_home()).size(), 1u);
    auto stop = daemon({"stop", "--force"}, other);
    EXPECT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
    EXPECT_FALSE(platform::pid_alive(pid));
    EXPECT_FALSE(daemon({"status"}, starter).out.starts_with("daemon: running"));
  }
}

}  // namespace
}  // namespace kyt::cli
