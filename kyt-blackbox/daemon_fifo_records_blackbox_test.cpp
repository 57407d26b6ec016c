// The real daemon commands and FIFOs in the place of the records they read
// in the data home: no command waits on one (every record is opened without
// waiting and its kind checked), the daemon's own records are made again in
// its place, and what cannot be mended is named in one line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kyt-platform/process_facts.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::eventually;
using kyt::testing::ProcessResult;

// A command that would wait on a FIFO is cut off after this long; it only
// bounds a broken run, the commands answer at once.
constexpr std::chrono::seconds kCommandBound{40};

class DaemonFifoRecords : public testing::KytTest {
 protected:
  void TearDown() override {
    (void)daemon({"stop", "--force"});
    for (platform::Pid pid : pids_) {
      if (platform::pid_alive(pid)) platform::kill_process_tree(pid);
    }
  }

  ProcessResult daemon(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kyt.run(argv, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"NO_COLOR", "1"}}, std::nullopt, kCommandBound);
  }

  void note_daemon() {
    const std::string text = testing::read_file(kyt.kyt_home() / "daemon.pid");
    if (!text.empty()) pids_.push_back(static_cast<platform::Pid>(std::stoul(text)));
  }

  // Puts a FIFO where `record` is in the data home.
  void make_fifo(const std::string& record) const {
    const fs::path path = kyt.kyt_home() / record;
    std::error_code ec;
    fs::remove_all(path, ec);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }

  std::vector<platform::Pid> pids_;
};

// Every record a daemon command reads or appends to, made a FIFO before the
// start: start, status and stop each answer, the daemon comes up, and the
// stop ends it.
TEST_F(DaemonFifoRecords, AFifoInPlaceOfAnyRecordBeforeAStartHangsNoCommand) {
  const std::vector<std::string> records = {
      "daemon.lock", "daemon.stop-mark", "daemon.sockets", "daemon.pid",         "daemon.launch-gate",
      "daemon.stopping", "brain.ready",  "hosted-now",     "hosted-at-stop",     "daemon-effects.log",
      "logs/daemon.stderr.log"};
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  note_daemon();
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    const ProcessResult stopped = daemon({"stop", "--force"});
    ASSERT_FALSE(stopped.timed_out) << stopped.describe();
    make_fifo(record);
    const ProcessResult status = daemon({"status"});
    EXPECT_FALSE(status.timed_out) << status.describe();
    const ProcessResult started = daemon({"start"});
    ASSERT_FALSE(started.timed_out) << started.describe();
    EXPECT_TRUE(started.exited_with(0)) << started.describe();
    EXPECT_NE(started.err.find("DAEMON_STARTED"), std::string::npos) << started.describe();
    note_daemon();
    const ProcessResult running = daemon({"status"});
    ASSERT_FALSE(running.timed_out) << running.describe();
    EXPECT_TRUE(running.out.starts_with("daemon: running (pid ")) << running.describe();
    const ProcessResult again = daemon({"stop"});
    ASSERT_FALSE(again.timed_out) << again.describe();
    EXPECT_NE(again.err.find("DAEMON_STOPPED"), std::string::npos) << again.describe();
  }
}

// FIFOs put in place of the records while the daemon serves: status, start
// and both stops answer, and the daemon writes its sockets record again.
TEST_F(DaemonFifoRecords, AFifoInPlaceOfARecordOfARunningDaemonHangsNoCommand) {
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  note_daemon();
  make_fifo("daemon.sockets");
  ProcessResult status = daemon({"status"});
  ASSERT_FALSE(status.timed_out) << status.describe();
  EXPECT_TRUE(status.out.starts_with("daemon: running (pid ")) << status.describe();
  EXPECT_TRUE(eventually([&] { return fs::is_regular_file(fs::symlink_status(kyt.kyt_home() / "daemon.sockets")); }));
  for (const std::string record : {"daemon.sockets", "daemon.stop-mark", "daemon.pid", "brain.ready", "hosted-now"}) {
    make_fifo(record);
  }
  status = daemon({"status"});
  ASSERT_FALSE(status.timed_out) << status.describe();
  const ProcessResult started = daemon({"start"});
  ASSERT_FALSE(started.timed_out) << started.describe();
  const ProcessResult stopped = daemon({"stop"});
  ASSERT_FALSE(stopped.timed_out) << stopped.describe();
  EXPECT_NE(stopped.err.find("DAEMON_STOPPED"), std::string::npos) << stopped.describe();
  // A FIFO put in place of the daemon's records just before a stop (plain
  // or forced) is not left behind: the daemon wrote the record again, or
  // the stop moved the FIFO aside and named it.
  for (const std::vector<std::string>& stop : {std::vector<std::string>{"stop"}, {"stop", "--force"}}) {
    SCOPED_TRACE(stop.size());
    ASSERT_TRUE(daemon({"start"}).exited_with(0));
    note_daemon();
    // Only copies this stop makes are looked at below.
    for (const auto& entry : fs::directory_iterator(kyt.kyt_home())) {
      if (entry.path().filename().string().find(".damaged-") != std::string::npos) fs::remove(entry.path());
    }
    make_fifo("daemon.sockets");
    make_fifo("daemon.pid");
    const ProcessResult ended = daemon(stop);
    ASSERT_FALSE(ended.timed_out) << ended.describe();
    EXPECT_NE(ended.err.find("DAEMON_STOPPED"), std::string::npos) << ended.describe();
    for (const std::string record : {"daemon.sockets", "daemon.pid"}) {
      const fs::path path = kyt.kyt_home() / record;
      EXPECT_FALSE(fs::is_fifo(fs::symlink_status(path))) << record << "\n" << ended.describe();
      for (const auto& entry : fs::directory_iterator(kyt.kyt_home())) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(record + ".damaged-")) continue;
        EXPECT_NE(ended.err.find(path.string() + " was a FIFO, not a regular file; moved aside to " +
                                 entry.path().string()),
                  std::string::npos)
            << ended.describe();
        fs::remove(entry.path());
      }
    }
  }
}

// Stores other commands read, each a FIFO: the command answers at once and
// names the file, or sets it aside and goes on.
TEST_F(DaemonFifoRecords, AFifoInPlaceOfAStoreIsNamedOrSetAside) {
  const fs::path adapter = kyt.root() / "echoer";
  fs::create_directories(adapter);
  testing::write_file(adapter / "manifest.toml",
                      "[adapter]\nname = \"echoer\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                      "min_kyt_core_version = \"0.1\"\nhost_binaries = [\"echoer\"]\n\n"
                      "[session.self]\ncommand = \"sleep 100\"\n");
  ASSERT_TRUE(kyt.run({"adapter", "add", adapter.string()}).exited_with(0));
  ASSERT_TRUE(kyt.run({"send", "alice", "--from", "bob"}, {}, "hi").exited_with(1));  // makes the node key
  struct Case {
    std::string record;
    std::vector<std::string> args;
    std::string said;  // part of standard error
  };
  const fs::path home = kyt.kyt_home();
  const std::vector<Case> cases = {
      {"identity/node.key", {"send", "alice", "--from", "bob"},
       "read " + (home / "identity/node.key").string() + ": it is a FIFO, not a regular file"},
      {"adapters/echoer/record.toml", {"adapter", "list"},
       "ADAPTER_SKIP:echoer — io: it is a FIFO, not a regular file"},
      {"adapters/active-profiles.toml", {"adapter", "use", "echoer"},
       "ACTIVE_PROFILES_DAMAGED: " + (home / "adapters/active-profiles.toml").string() +
           " did not read (it is a FIFO, not a regular file); moved aside"},
      {"daemon.json", {"daemon", "status"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const fs::path path = home / c.record;
    const fs::path kept = path.string() + ".kept";
    std::error_code ec;
    fs::rename(path, kept, ec);
    make_fifo(c.record);
    const ProcessResult r = kyt.run(c.args, {}, std::string("hi"), kCommandBound);
    EXPECT_FALSE(r.timed_out) << r.describe();
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.describe();
    fs::remove(path, ec);
    fs::rename(kept, path, ec);
  }
}

}  // namespace
}  // namespace kyt::cli
