// The real `kyt` daemon and the files of its data home: start tightens the
// data home, status and the log tell one story about a damaged node key,
// status names a daemon.pid that holds no process id and the running
// daemon when daemon.pid names another, and a relative
// KYT_HOME reaches the daemon as one absolute path. A data home on a full
// disk is named by start and by stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kyt-platform/process_facts.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::EnvOverrides;
using kyt::testing::KytTest;
using kyt::testing::ProcessResult;
using kyt::testing::read_file;

class DaemonFiles : public KytTest {
 protected:
  // `kyt daemon <args>` launched on the in-job rung (never through the
  // user's service manager), from `cwd` when given.
  ProcessResult daemon(const std::vector<std::string>& args, EnvOverrides extra = {}, const fs::path& cwd = {}) {
    extra.try_emplace("KYT_FORCE_LAUNCH_RUNG", "injob");
    kyt::testing::ProcessOptions options;
    options.env = kyt::testing::apply_env(kyt::testing::clean_env(), kyt.overrides());
    options.env = kyt::testing::apply_env(options.env, extra);
    options.cwd = cwd;
    std::vector<std::string> argv{kyt::testing::kyt_binary().string(), "daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kyt::testing::run_process(argv, options);
  }

  // The daemon's pid as it wrote it at start; remembered for the tear-down.
  platform::Pid started_pid() {
    const std::string text = read_file(kyt.kyt_home() / "daemon.pid");
    const platform::Pid pid = text.empty() ? 0 : static_cast<platform::Pid>(std::stoul(text));
    if (pid != 0) pids_.push_back(pid);
    return pid;
  }

  void TearDown() override {
    (void)daemon({"stop", "--force"});
    for (platform::Pid pid : pids_) {
      if (!platform::pid_alive(pid)) continue;
      const pid_t group = ::getpgid(static_cast<pid_t>(pid));
      platform::kill_process_tree(pid);
      if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
    }
  }

  std::vector<platform::Pid> pids_;
};

TEST_F(DaemonFiles, StartTightensTheHomeAndStatusNamesWhatIsDamaged) {
  const fs::path home = kyt.kyt_home();
  fs::create_directories(home / "identity");
  ::chmod(home.c_str(), 0755);
  std::ofstream(home / "identity" / "node.key") << "not a key";

  auto r = daemon({"start"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_NE(started_pid(), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The log and the status view say the same about the key, and neither
  // promises a retry that never comes.
  const std::string key_text =
      "identity unavailable — broker runs net-less, no retry\n"
      "  node.key exists but is corrupt; restore it (or delete it to deliberately mint a NEW node identity — old "
      "trust/registry rows will not recognize this node)\n";
  const std::string log = read_file(home / "logs" / "daemon.stderr.log");
  EXPECT_NE(log.find("NODE_KEY_FAIL: " + key_text), std::string::npos) << log;
  r = daemon({"status"}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.out.find("\nconnection: no connection — " + key_text + "peer pump: waiting on network\n"),
            std::string::npos)
      << r.out;

  // A daemon.pid that holds no process id is named as such, beside the
  // daemon's own pid (the holder of the data home's lock).
  const std::string pid = std::to_string(started_pid());
  std::ofstream(home / "daemon.pid", std::ios::trunc) << "\x1b[2Jnot a pid";
  const std::string garbage = (home / "daemon.pid").string() + " does not hold a process id";
  r = daemon({"status"}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "daemon: running (pid " + pid + " \u2014 " + garbage + ")");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  ProcessResult json = kyt.run({"--json", "daemon", "status"});
  EXPECT_NE(json.out.find("\"pid\": \"" + pid + "\""), std::string::npos) << json.out;
  EXPECT_EQ(json.err, "kyt: " + garbage + "\n");
}

TEST_F(DaemonFiles, ARelativeDataHomeReachesTheDaemonAbsolute) {
  auto r = daemon({"start"}, {{"KYT_HOME", "home"}}, kyt.root());
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  const platform::Pid pid = started_pid();
  ASSERT_NE(pid, 0u);
  // What the daemon (and so every process it starts, wherever they run)
  // sees is the absolute path.
  const std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string absolute = (fs::canonical(kyt.root()) / "home").string();
  EXPECT_NE(environ.find("KYT_HOME=" + absolute + '\0'), std::string::npos);
  r = daemon({"status"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.out.rfind("daemon: running (pid " + std::to_string(pid) + ")\n", 0), 0u) << r.describe();
}

// A data home put back from a copy while its daemon runs holds an earlier
// daemon's pid: status names the daemon that runs (the lock's holder, else
// the process answering on its socket), never the pid the file records.
TEST_F(DaemonFiles, StatusNamesTheRunningDaemonNotAPutBackPidFile) {
  auto r = daemon({"start"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  const std::string pid = std::to_string(started_pid());
  // A process id that names no process now.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const fs::path home = kyt.kyt_home();
  for (const bool lock_put_back : {false, true}) {
    SCOPED_TRACE(lock_put_back ? "the lock file is a copy too" : "the lock file is the daemon's");
    if (lock_put_back) {
      // A copy of the lock file is no lock: nobody holds it.
      fs::copy_file(home / "daemon.lock", home / "daemon.lock.copy");
      fs::rename(home / "daemon.lock.copy", home / "daemon.lock");
    }
    std::ofstream(home / "daemon.pid", std::ios::trunc) << gone << "\n";
    r = daemon({"status"}, {{"NO_COLOR", "1"}});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "daemon: running (pid " + pid + ")") << r.out;
    ProcessResult json = kyt.run({"--json", "daemon", "status"});
    EXPECT_NE(json.out.find("\"pid\": \"" + pid + "\""), std::string::npos) << json.out;
  }
}

// A data home on a disk of its own (a small tmpfs) that the test fills.
class FullDiskDaemonFiles : public DaemonFiles {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::create_directories(kyt.kyt_home());
    if (::mount("tmpfs", kyt.kyt_home().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      GTEST_SKIP() << "no tmpfs could be mounted here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    fs::remove(kyt.kyt_home() / "filler");
    DaemonFiles::TearDown();
    if (mounted_) ::umount2(kyt.kyt_home().c_str(), MNT_DETACH);
  }
  // Writes a file until the disk has no room left.
  void fill() {
    const int fd = ::open((kyt.kyt_home() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
  bool mounted_ = false;
};

// Full under a running daemon: the stop says its mark could not be written
// and what that means, and still stops the daemon. A start (and a run) on
// the full disk says at once which file cannot be written, instead of
// waiting out the start window.
TEST_F(FullDiskDaemonFiles, StartAndStopNameTheFileThatCannotBeWritten) {
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  const platform::Pid pid = started_pid();
  ASSERT_NO_FATAL_FAILURE(fill());
  const std::string no_space = ": No space left on device (os error 28)";
  const ProcessResult stop = daemon({"stop"});
  EXPECT_TRUE(stop.exited_with(0)) << stop.describe();
  EXPECT_EQ(stop.err, "DAEMON_STOP_MARK_FAIL: cannot write " + (kyt.kyt_home() / "daemon.stop-mark").string() +
                          no_space +
                          " — a daemon that is still starting may not see this stop and serve after it; if `kyt "
                          "daemon status` then says it runs, `kyt daemon stop` again\nDAEMON_STOPPED\n");
  EXPECT_FALSE(platform::pid_alive(pid));

  const std::string record = "cannot write " + (kyt.kyt_home() / "daemon.sockets").string() + no_space;
  const auto began = std::chrono::steady_clock::now();
  const ProcessResult start = daemon({"start"});
  EXPECT_TRUE(start.exited_with(1)) << start.describe();
  EXPECT_EQ(start.err, "DAEMON_START_FAIL: " + record + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4)) << "it waited out the start window";
  const ProcessResult run = daemon({"run"});
  EXPECT_TRUE(run.exited_with(1)) << run.describe();
  EXPECT_EQ(run.err, "DAEMON_EXIT: " + record + "\n");
}

}  // namespace
}  // namespace kyt::cli
