/*
 * Tests the daemon log on real files in temporary folders. Code that replaces fd 2 runs in forked
 * children, so the test program keeps its own standard error, and the parent compares the files
 * once the child has exited. The child's pid is returned because it is part of the expected
 * header. Rotation and the running check are also called directly, with small limits; the watcher
 * thread is left out by passing false for `watch`.
 */
#include "kyt-ipc/daemon_log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;
using kyt::testing::read_file;
using kyt::testing::TempDir;

// Runs `body` in a forked child whose fd 2 is the file `stderr_file`, and
// returns the child's pid once it has exited with status 0.
pid_t in_child(const fs::path& stderr_file, const std::function<bool()>& body) {
  // The child leaves through _exit, so it does not run the test program's exit handlers or flush
  // its buffered output a second time. A false result from `body` becomes status 1.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // EXPECT is used because a function that returns a value cannot use ASSERT; the pid is returned
  // even after a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return pid;
}

// Writes straight to fd 2 without stdio buffering, and a short write counts as failure.
bool say(std::string_view line) { return ::write(2, line.data(), line.size()) == static_cast<ssize_t>(line.size()); }

TEST(DaemonLog, HeaderLine) {
  EXPECT_EQ(stderr_log_header("brain", 7, 4242),
            "=== kyt brain stderr \xE2\x80\x94 generation 7 \xE2\x80\x94 pid 4242 ===\n");
}

TEST(DaemonLog, PathIsInTheDataHomeLogsFolder) {
  kyt::testing::KytEnv env;
  auto in_env = env.enter();
  EXPECT_EQ(stderr_log_path(), env.kyt_home() / "logs" / "daemon.stderr.log");
}

// The children run one after another, as in_child waits for each. The logs folder does not exist
// beforehand, so the first call also has to create it.
TEST(DaemonLog, ProcessesAppendUnderTheirHeaders) {
  TempDir dir;
  const fs::path logs = dir / "home/logs";
  const fs::path log = logs / "daemon.stderr.log";
  pid_t broker = in_child(dir / "old-stderr", [&] {
    return persist_stderr_in(logs, "broker", 0, false) == log && say("BRAIN_UP: one\n");
  });
  pid_t brain1 = in_child(dir / "old-stderr", [&] {
    return persist_stderr_in(logs, "brain", 1, false).has_value() && say("PEER_PUMP_RESTART: x\n");
  });
  pid_t brain2 = in_child(dir / "old-stderr", [&] { return persist_stderr_in(logs, "brain", 2, false).has_value(); });
  EXPECT_EQ(read_file(log), stderr_log_header("broker", 0, broker) + "BRAIN_UP: one\n" +
                                stderr_log_header("brain", 1, brain1) + "PEER_PUMP_RESTART: x\n" +
                                stderr_log_header("brain", 2, brain2));
  // Nothing reaches the old standard error, which shows that fd 2 had moved before the first line
  // was said.
  EXPECT_EQ(read_file(dir / "old-stderr"), "");
  EXPECT_FALSE(fs::exists(logs / "daemon.stderr.log.1"));
}

// Checks both sides of the limit: 5242880 bytes rotate, 5242879 do not. A start that rotates
// replaces the old .1; one that does not leaves it as "older" and appends its header to the log.
TEST(DaemonLog, RotatedAtStartFromFiveMebibytes) {
  struct Case {
    std::uint64_t size;
    bool rotated;
  };
  for (Case c : {Case{kStderrLogRotateBytes, true}, Case{kStderrLogRotateBytes - 1, false}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const fs::path logs = dir / "logs";
    dir.write("logs/daemon.stderr.log", std::string(c.size, 'x'));
    dir.write("logs/daemon.stderr.log.1", "older");
    pid_t pid = in_child(dir / "old-stderr", [&] { return persist_stderr_in(logs, "broker", 0, false).has_value(); });
    const std::string header = stderr_log_header("broker", 0, pid);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(logs / "daemon.stderr.log.1"), c.size);
      EXPECT_EQ(read_file(logs / "daemon.stderr.log"), header);
    } else {
      EXPECT_EQ(read_file(logs / "daemon.stderr.log.1"), "older");
      EXPECT_EQ(fs::file_size(logs / "daemon.stderr.log"), c.size + header.size());
    }
    // Only the log and one copy are kept, so the old .1 is dropped rather than shifted to .2.
    EXPECT_FALSE(fs::exists(logs / "daemon.stderr.log.2"));
  }
}

TEST(DaemonLog, SetupFailureLeavesStandardErrorAlone) {
  TempDir dir;
  // A plain file sits where the folder should be, so creating the folder fails.
  dir.write("home/logs", "a plain file");
  in_child(dir / "old-stderr", [&] {
    return !persist_stderr_in(dir / "home/logs", "broker", 0, false) && say("still here\n");
  });
  std::string said = read_file(dir / "old-stderr");
  EXPECT_TRUE(said.starts_with("STDERR_PERSIST_SKIP: could not create " + (dir / "home/logs").string() + ": "))
      << said;
  // The line said after the failure lands in the same old file, so fd 2 was left in place.
  EXPECT_TRUE(said.ends_with("\nstill here\n")) << said;

  // A folder where the log file belongs: the open fails.
  fs::create_directories(dir / "h2/logs/daemon.stderr.log");
  in_child(dir / "old2", [&] { return !persist_stderr_in(dir / "h2/logs", "brain", 3, false); });
  EXPECT_TRUE(read_file(dir / "old2").starts_with("STDERR_PERSIST_SKIP: could not open " +
                                                  (dir / "h2/logs/daemon.stderr.log").string() + ": "));
}

// Each case starts from a log holding "cur" and a .1 holding "one". With 3, "one" moves on to .2;
// with 2 it is overwritten by "cur"; with 1 the log is removed and .1 stays as it was.
TEST(DaemonLog, RotateKeepsTheAskedNumberOfFiles) {
  struct Case {
    unsigned keep;
    std::vector<std::pair<std::string, std::string>> after;  // name, content ("" = absent)
  };
  const Case cases[] = {
      {2, {{"daemon.stderr.log", ""}, {"daemon.stderr.log.1", "cur"}, {"daemon.stderr.log.2", ""}}},
      {3, {{"daemon.stderr.log", ""}, {"daemon.stderr.log.1", "cur"}, {"daemon.stderr.log.2", "one"}}},
      {1, {{"daemon.stderr.log", ""}, {"daemon.stderr.log.1", "one"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    TempDir dir;
    dir.write("daemon.stderr.log", "cur");
    dir.write("daemon.stderr.log.1", "one");
    rotate_stderr_log(dir.path(), c.keep);
    for (const auto& [name, content] : c.after) {
      // Empty content in the table means the file must not exist, so existence is checked before
      // reading.
      EXPECT_EQ(fs::exists(dir / name), !content.empty()) << name;
      if (!content.empty()) {
        EXPECT_EQ(read_file(dir / name), content) << name;
      }
    }
  }
}

TEST(DaemonLog, CheckedWhileRunning) {
  TempDir dir;
  const fs::path log = dir / "daemon.stderr.log";
  // Uses a descriptor of its own instead of fd 2, so the check can run in the test process itself.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  const std::string header = stderr_log_header("broker", 0, ::getpid());
  ASSERT_EQ(::write(fd, "12345", 5), 5);
  // Five bytes are below the limit of 10, so the log stays and no header is added.
  EXPECT_EQ(check_stderr_log(log, fd, "broker", 0, 10), StderrLogCheck::Unchanged);

  // At the limit: the full log becomes .1 and fd moves to a fresh log.
  ASSERT_EQ(::write(fd, "67890", 5), 5);
  // The second five bytes bring the size to exactly 10, which is enough to rotate.
  EXPECT_EQ(check_stderr_log(log, fd, "broker", 0, 10), StderrLogCheck::Rotated);
  ASSERT_EQ(::write(fd, "after\n", 6), 6);
  EXPECT_EQ(read_file(dir / "daemon.stderr.log.1"), "1234567890");
  EXPECT_EQ(read_file(log), header + "after\n");

  // Another process rotated the log away: fd follows the name, and the
  // lines go on in the fresh log rather than in the old copy.
  fs::rename(log, dir / "daemon.stderr.log.1");
  // No file is under the name after the rename, so the check creates one and reports Reopened. The
  // limit of 1000 keeps size from playing a part.
  EXPECT_EQ(check_stderr_log(log, fd, "broker", 0, 1000), StderrLogCheck::Reopened);
  ASSERT_EQ(::write(fd, "moved\n", 6), 6);
  EXPECT_EQ(read_file(log), header + "moved\n");
  // The old copy gained nothing after the switch, so "moved" went to the fresh log alone.
  EXPECT_EQ(read_file(dir / "daemon.stderr.log.1"), header + "after\n");
  ::close(fd);
}

TEST(DaemonLog, RunningProcessStandardErrorFollowsTheRotation) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  const fs::path log = logs / "daemon.stderr.log";
  pid_t pid = in_child(dir / "old-stderr", [&] {
    if (!persist_stderr_in(logs, "broker", 0, false) || !say("first\n")) return false;
    // A limit of 1 forces the rotation, since the header alone is already longer. Both files then
    // start with the same header, as the process has not changed.
    if (check_stderr_log(log, 2, "broker", 0, 1) != StderrLogCheck::Rotated) return false;
    return say("second\n");
  });
  const std::string header = stderr_log_header("broker", 0, pid);
  EXPECT_EQ(read_file(logs / "daemon.stderr.log.1"), header + "first\n");
  EXPECT_EQ(read_file(log), header + "second\n");
}

}  // namespace
}  // namespace kyt::daemon
