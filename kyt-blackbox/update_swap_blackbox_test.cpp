// An update that meets a second apply, or a kill inside its swap or right
// after it, on the real binary with a running daemon: `kyt` is whole and
// runnable at every moment, the previous build stays kept, and what the
// commands say afterwards is true.
#include <poll.h>
#include <sys/inotify.h>

#include "kyt-blackbox/update_test_support.h"
#include "kyt-platform/file_lock.h"
#include "kyt-platform/same_file.h"

namespace kyt::cli::test {
namespace {

// Watches a folder from a thread: `act` sees the name of each entry created
// or moved into it, as it happens, until it returns true.
class FolderWatch {
 public:
  FolderWatch(const fs::path& folder, std::function<bool(const std::string& name)> act)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), act_(std::move(act)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  }
  ~FolderWatch() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool done() const { return done_.load(); }

 private:
  void run(const std::stop_token& stop) {
    alignas(inotify_event) char buf[4096];
    while (!stop.stop_requested() && !done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n && !done_;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->len > 0 && act_(event->name)) done_ = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_;
  std::function<bool(const std::string&)> act_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// The exit code of process `pid` (started by this process), waiting for
// it; -1 when a signal ended it.
int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two applies at once of a release that cannot run, with the daemon up and
// down: they take turns (each one that finds the install folder busy says
// it waits), one installs and the other says the build waits for its
// verdict; the previous build stays kept beside it, and with the
// daemon up the rollback brings it back and status tells when and why.
TEST_F(UpdateCommands, TwoAppliesAtOnceKeepThePreviousBuild) {
  const std::string old_bytes = read_bytes(exe());
  for (const bool daemon_up : {true, false}) {
    SCOPED_TRACE(daemon_up ? "daemon up" : "daemon down");
    if (daemon_up) {
      ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(failing));
    } else {
      ASSERT_EQ(run({"daemon", "stop", "--force"}).exit_code, 0) << log();
      fs::remove_all(releases());
      ASSERT_EQ(run({"update", "fetch"}).exit_code, 0);
    }
    // Both start while the install folder is busy and wait for it, then
    // race for it the moment it is free.
    auto busy = platform::FileLock::acquire_folder(bin_dir());
    ASSERT_TRUE(busy);
    // The line names the holder: this test's own process.
    const std::string waiting = fmt::format("Another process (pid {}: ", ::getpid());
    const std::string changing =
        ") is changing " + bin_dir().string() + "; waiting for it to finish, at most 120 s\u2026\n";
    std::vector<pid_t> applies;
    std::vector<fs::path> said;
    for (const char* name : {"first", "second"}) {
      said.push_back(kyt.root() / name);
      applies.push_back(spawn({"update", "apply"}, said.back().string() + ".err", said.back().string() + ".out"));
      ASSERT_GT(applies.back(), 0);
    }
    for (const auto& file : said) {
      EXPECT_TRUE(kyt::testing::eventually(
          [&] {
            const std::string err = read_bytes(file.string() + ".err");
            return err.starts_with(waiting) && err.find(changing) != std::string::npos;
          },
          30s))
          << read_bytes(file.string() + ".err");
    }
    busy->release();
    std::vector<ProcessResult> results;
    for (std::size_t i = 0; i < applies.size(); ++i) {
      ProcessResult r;
      r.exit_code = wait_exit(applies[i]);
      r.out = read_bytes(said[i].string() + ".out");
      r.err = read_bytes(said[i].string() + ".err");
      results.push_back(std::move(r));
    }
    const ProcessResult& a = results[0];
    const ProcessResult& b = results[1];
    ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
    const std::string installed = daemon_up ? "Updated kyt-core to v0.31.0.\n" : "Installed kyt-core v0.31.0 on disk.";
    const std::string waits = daemon_up ? "kyt-core v0.31.0 is installed and on trial: "
                                        : "kyt-core v0.31.0 is installed and waits for its trial";
    const bool a_installed = a.out.starts_with(installed);
    EXPECT_TRUE(a_installed || b.out.starts_with(installed)) << a.out << b.out;
    EXPECT_TRUE((a_installed ? b : a).out.starts_with(waits)) << a.out << b.out;
    EXPECT_EQ(read_bytes(bin_dir() / "kyt.old-7"), old_bytes);
    if (daemon_up) {
      // The trial takes three failed starts, seconds apart: status, run from
      // the kept build (the installed one cannot run), tells it under way.
      const auto trial = run({"daemon", "status"}, bin_dir() / "kyt.old-7");
      EXPECT_NE(trial.out.find("\nupdate: v0.31.0 (release 7) on trial since "), std::string::npos) << trial.out;
      EXPECT_NE(trial.out.find(" (running) \u2014 the installed kyt is the update on trial; this command runs the "
                               "previous build kept beside it.\n"),
                std::string::npos)
          << trial.out;
      const auto trial_doc = json::parse(run({"--json", "daemon", "status"}, bin_dir() / "kyt.old-7").out);
      const json::Value* on_trial = trial_doc && trial_doc->is_object() ? trial_doc->find("update") : nullptr;
      ASSERT_TRUE(on_trial != nullptr && on_trial->is_object());
      EXPECT_EQ(json::to_string(*on_trial), R"({"phase":"on-trial","version":7})");
      ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
      EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
      EXPECT_EQ(run({"--version"}).exit_code, 0);
      const auto status = run({"daemon", "status"});
      EXPECT_NE(status.out.find("\nupdate: v0.31.0 (release 7) was rolled back at "), std::string::npos) << status.out;
      EXPECT_NE(status.out.find(" UTC: it ended before it was ready 3 times in a row (last: exit code 1) \u2014 the "
                                "daemon runs the previous build again and v0.31.0 (release 7) stays quarantined.\n"),
                std::string::npos)
          << status.out;
      const auto doc = json::parse(run({"--json", "daemon", "status"}).out);
      const json::Value* update = doc && doc->is_object() ? doc->find("update") : nullptr;
      ASSERT_TRUE(update != nullptr && update->is_object());
      EXPECT_EQ(json::to_string(*update), R"({"phase":"rolled-back","version":7})");
    } else {
      EXPECT_EQ(read_bytes(exe()), failing);
      EXPECT_NE(applied_state().find(R"("phase":"applied-pending","version":7)"), std::string::npos)
          << applied_state();
      // What the README gives for a build that cannot run rolls it back.
      ASSERT_EQ(run({"daemon", "start"}, bin_dir() / "kyt.old-7").exit_code, 0) << log();
      ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
      EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
    }
  }
}

// `kyt` is there, whole, at every moment of an apply.
TEST_F(UpdateCommands, KytIsNeverMissingDuringAnApply) {
  const std::string renewed = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(renewed));
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0};
  std::atomic<int> missing{0};
  std::thread looker([&] {
    while (!stop) {
      if (::access(exe().c_str(), X_OK) != 0) ++missing;
      ++looks;
    }
  });
  const auto applied = run({"update", "apply"});
  stop = true;
  looker.join();
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
  EXPECT_GT(looks.load(), 100);
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(renewed));
  EXPECT_TRUE(install_files("kyt.tmp.").empty());
}

// Three updates in a row, each kept by its trial: the install folder holds
// the installed build, the previous build the record names, the newest,
// which the way back needs, and the build the daemon's broker still runs
// (the one it started with, kept by the first swap), no other.
TEST_F(UpdateCommands, UpdatesInARowKeepOnlyThePreviousBuildTheRecordNames) {
  std::string build = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(build));
  std::string previous = read_bytes(exe());
  for (std::uint64_t version = 7; version <= 9; ++version) {
    SCOPED_TRACE(version);
    if (version > 7) {
      build = this_build_renewed();
      SetSpec release;
      release.version = version;
      publish(metadata_json(release, build), build);
      ASSERT_EQ(run({"update", "fetch"}).exit_code, 0) << log();
    }
    const auto applied = run({"update", "apply"});
    ASSERT_EQ(applied.exit_code, 0) << applied.err;
    ASSERT_TRUE(kyt::testing::eventually(
        [&] { return read_bytes(releases() / "applied.json") == fmt::format(R"({{"version":{}}})", version); }, 60s))
        << applied_state() << log();
    std::vector<std::string> kept{fmt::format("kyt.old-{}", version)};
    if (version > 7) kept.push_back("kyt.old-7");
    std::vector<std::string> files = install_files("kyt.");
    std::sort(files.begin(), files.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(files, kept);
    EXPECT_TRUE(platform::same_file(fs::path(fmt::format("/proc/{}/exe", broker_pid())), bin_dir() / "kyt.old-7"));
    EXPECT_EQ(proto::sha256_hex(read_bytes(bin_dir() / fmt::format("kyt.old-{}", version))),
              proto::sha256_hex(previous));
    previous = build;
  }
}

// An apply killed inside its swap (once the previous build is kept, and
// while the new one is being written) leaves the previous build installed
// and runnable; the running daemon removes the partial new build it left,
// the next apply installs the release, and nothing says it was installed
// before.
// Kills `target` (once it is set) as soon as a file whose name `matches`
// appears in `folder`.
FolderWatch kill_when_named(const fs::path& folder, std::function<bool(const std::string&)> matches,
                            std::atomic<pid_t>& target) {
  return FolderWatch(folder, [matches = std::move(matches), &target](const std::string& name) {
    if (!matches(name) || target.load() <= 0) return false;
    ::kill(target.load(), SIGKILL);
    return true;
  });
}

class KillInsideTheSwap : public UpdateCommands, public ::testing::WithParamInterface<std::string> {};

TEST_P(KillInsideTheSwap, LeavesTheInstalledBuildRunnable) {
  const std::string old_bytes = read_bytes(exe());
  const std::string renewed = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(renewed));
  std::atomic<pid_t> apply{0};
  FolderWatch watch =
      kill_when_named(bin_dir(), [&](const std::string& name) { return name.starts_with(GetParam()); }, apply);
  apply = spawn({"update", "apply"});
  ASSERT_GT(apply.load(), 0);
  EXPECT_EQ(wait_exit(apply), -1) << "the apply was not killed";
  ASSERT_TRUE(watch.done());

  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_EQ(run({"--version"}).exit_code, 0);
  const auto status = run({"daemon", "status"});
  EXPECT_TRUE(status.out.starts_with("daemon: running")) << status.out;
  EXPECT_EQ(status.out.find("on trial"), std::string::npos) << status.out;
  // The running daemon removes the new build's partial file by itself.
  EXPECT_TRUE(kyt::testing::eventually([&] { return install_files("kyt.tmp.").empty(); }, 30s)) << log();

  const auto again = run({"update", "apply"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("Updated kyt-core to v0.31.0.\n")) << again.out;
  EXPECT_TRUE(install_files("kyt.tmp.").empty());
  EXPECT_EQ(read_bytes(bin_dir() / "kyt.old-7"), old_bytes);
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(renewed));
  EXPECT_TRUE(kyt::testing::eventually([&] { return read_bytes(releases() / "applied.json") == R"({"version":7})"; },
                                       60s))
      << applied_state() << log();
}

INSTANTIATE_TEST_SUITE_P(UpdateCommands, KillInsideTheSwap, ::testing::Values("kyt.old-7", "kyt.tmp."),
                         [](const auto& info) { return info.param == "kyt.old-7" ? "KeptBuild" : "NewBuildWritten"; });

// `update apply --finish` killed right after the swap, before it restarts
// the daemon: the running daemon finds the installed build untried, tries
// it, and rolls the unrunnable build back by itself.
TEST_F(UpdateCommands, AKillAfterTheSwapStillGetsTheBuildTried) {
  const std::string old_bytes = read_bytes(exe());
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(failing));
  const pid_t broker = broker_pid();
  std::atomic<pid_t> finish{0};
  FolderWatch watch = kill_when_named(bin_dir(), [](const std::string& name) { return name == "kyt"; }, finish);
  finish = spawn({"update", "apply", "--finish"});
  ASSERT_GT(finish.load(), 0);
  EXPECT_EQ(wait_exit(finish), -1) << "the apply was not killed";
  ASSERT_TRUE(watch.done());
  EXPECT_EQ(read_bytes(exe()), failing);
  // From the kept build, before and during the trial the daemon starts by
  // itself: the installed kyt is told as the update on trial, and a second
  // apply says how to wait for it instead of calling it up to date.
  const fs::path kept = bin_dir() / "kyt.old-7";
  const auto trial = run({"daemon", "status"}, kept);
  EXPECT_NE(trial.out.find("\nupdate: v0.31.0 (release 7) on trial since "), std::string::npos) << trial.out;
  EXPECT_NE(trial.out.find("the installed kyt is the update on trial"), std::string::npos) << trial.out;
  const auto second = run({"update", "apply"}, kept);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(second.out.starts_with("kyt-core v0.31.0 is installed and on trial: the daemon keeps it once it is "
                                     "ready or rolls it back by itself. `kyt update apply --finish` restarts the "
                                     "daemon onto it and waits for the verdict"))
      << second.out;

  ASSERT_TRUE(kyt::testing::eventually([&] { return rolled_back(); }, 120s)) << applied_state() << log();
  EXPECT_NE(log().find("BRAIN_UPDATE_RESTART: an installed update waits for its trial"), std::string::npos) << log();
  EXPECT_EQ(broker_pid(), broker);  // the same daemon did it
  EXPECT_EQ(proto::sha256_hex(read_bytes(exe())), proto::sha256_hex(old_bytes));
  EXPECT_EQ(run({"--version"}).exit_code, 0);
  const auto status = run({"daemon", "status"});
  EXPECT_NE(status.out.find("\nupdate: v0.31.0 (release 7) was rolled back at "), std::string::npos) << status.out;
}

// A plain apply killed right after its swap, before it records the outcome
// or asks for the restart: the running daemon tries the build by itself and
// keeps it in its brain, and `daemon status` says which build the broker and
// the brain each run, by the files their processes run.
TEST_F(UpdateCommands, AKillAfterTheSwapOfAGoodBuildLeavesAStatusThatSaysWhatEachProcessRuns) {
  const std::string renewed = this_build_renewed();
  ASSERT_NO_FATAL_FAILURE(publish_and_start_daemon(renewed));
  const pid_t broker = broker_pid();
  std::atomic<pid_t> apply{0};
  FolderWatch watch = kill_when_named(bin_dir(), [](const std::string& name) { return name == "kyt"; }, apply);
  apply = spawn({"update", "apply"});
  ASSERT_GT(apply.load(), 0);
  EXPECT_EQ(wait_exit(apply), -1) << "the apply was not killed";
  ASSERT_TRUE(watch.done());
  ASSERT_TRUE(kyt::testing::eventually([&] { return read_bytes(releases() / "applied.json") == R"({"version":7})"; },
                                       120s))
      << applied_state() << log();
  ASSERT_EQ(broker_pid(), broker);
  EXPECT_TRUE(platform::same_file(fs::path(fmt::format("/proc/{}/exe", broker)), bin_dir() / "kyt.old-7"));
  const auto brain_runs_installed = [&] {
    return brain_pid() != 0 && platform::same_file(fs::path(fmt::format("/proc/{}/exe", brain_pid())), exe());
  };
  ASSERT_TRUE(kyt::testing::eventually(brain_runs_installed, 60s)) << log();
  const auto status = run({"daemon", "status"});
  EXPECT_NE(status.out.find("\nbroker image: 0.30.5 (running) \u2014 the build the daemon started with, not the "
                            "installed kyt (0.30.5), which its brain runs; the broker runs the installed build once "
                            "the daemon restarts.\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\nupdate: v0.31.0 (release 7) is kept and runs in the daemon's brain; the daemon's "
                            "broker still runs the build the daemon started with, and runs the installed build once "
                            "the daemon restarts (`kyt daemon stop --force`, then `kyt daemon start`).\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("matches installed"), std::string::npos) << status.out;
  const auto doc = run({"--json", "daemon", "status"});
  EXPECT_NE(doc.out.find(R"("phase": "broker-behind")"), std::string::npos) << doc.out;
  EXPECT_NE(doc.out.find(R"("broker_stale": true)"), std::string::npos) << doc.out;

  // The restart the line names puts the installed build in every process.
  ASSERT_EQ(run({"daemon", "stop", "--force"}).exit_code, 0);
  const auto started = run({"daemon", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  EXPECT_TRUE(platform::same_file(fs::path(fmt::format("/proc/{}/exe", broker_pid())), exe()));
  const auto after = run({"daemon", "status"});
  EXPECT_NE(after.out.find("\nbroker image: 0.30.5 (matches installed)\n"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("\nupdate: "), std::string::npos) << after.out;
}

}  // namespace
}  // namespace kyt::cli::test
