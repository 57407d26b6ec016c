// An attach that ends badly gives back what it held, and every attach that
// fails says so with exit 1: the real `kyt rc` in a tmux pane or a pipe
// against a real daemon, killed with SIGKILL, past the viewer cap, piping
// into a program that does not read yet.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-blackbox/tmux_pane_test_support.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/eventually.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TmuxPane;

std::size_t entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class AttachRelease : public testing::PrivateNetnsDaemonTest {
 protected:
  // A small input queue, so a program that does not read fills it at once.
  void SetUp() override { start_daemon({"KYT_INPUT_QUEUE_DEPTH=8"}); }

  // Hosts `script` (sh) for endpoint `id`, with a perch the broker keeps
  // its marks in.
  void host(const std::string& id, const std::string& script) {
    auto session = host_script(id, script);
    ASSERT_TRUE(session);
    session_ = *session;
  }
  std::string rc_line(const std::vector<std::string>& args) {
    std::vector<std::string> all{"rc"};
    all.insert(all.end(), args.begin(), args.end());
    return testing::kyt_command_line(kyt, all);
  }
  store::InfoJson info(const std::string& id) { return testing::read_perch(kyt, id).value_or(store::InfoJson{}); }
  // The broker's process.
  fs::path broker_proc() {
    std::string pid = testing::read_file(kyt.kyt_home() / "daemon.pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return fs::path("/proc") / pid;
  }
  // The kyt process a pane's shell runs.
  static pid_t rc_pid(TmuxPane& pane) {
    const std::string shell = pane.format("#{pane_pid}");
    const std::string children = testing::read_file("/proc/" + shell + "/task/" + shell + "/children");
    return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
  }

  std::uint64_t session_ = 0;
};

constexpr std::string_view kTicker = "i=0; while :; do i=$((i+1)); echo tick $i; sleep 0.2; done";

TEST_F(AttachRelease, AClientKilledWithSigkillGivesBackItsPlaceThreadsAndDescriptors) {
  if (!started_) return;
  host("L", std::string(kTicker));
  // One attach that leaves cleanly first: what the broker starts once for
  // the first attach is in the baseline.
  {
    TmuxPane warm("trap true INT; " + rc_line({"L", "--view"}));
    ASSERT_TRUE(warm.wait_for("tick")) << warm.last;
    warm.keys({"C-c"});
    ASSERT_TRUE(warm.wait_for("[exit 0]")) << warm.last;
  }
  ASSERT_TRUE(testing::eventually([&] { return info("L").viewer_count.value_or(0) == 0; }));
  const fs::path proc = broker_proc();
  const std::size_t threads = entries(proc / "task");
  const std::size_t fds = entries(proc / "fd");
  ASSERT_GT(threads, 0u);

  struct Case {
    std::string mode;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"viewer", {"L", "--view"}}, {"controller", {"L"}}};
  for (const Case& c : cases) {
    {
      TmuxPane pane(rc_line(c.args));
      ASSERT_TRUE(pane.wait_for("tick")) << c.mode << "\n" << pane.last;
      ASSERT_TRUE(testing::eventually([&] {
        const store::InfoJson now = info("L");
        return c.mode == "viewer" ? now.viewer_count.value_or(0) == 1 : now.driven_by.has_value();
      })) << c.mode;
      const pid_t pid = rc_pid(pane);
      ASSERT_GT(pid, 0) << c.mode;
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      ASSERT_TRUE(pane.wait_for("[exit 137]")) << c.mode << "\n" << pane.last;
    }
    EXPECT_TRUE(testing::eventually([&] {
      const store::InfoJson now = info("L");
      return now.viewer_count.value_or(0) == 0 && !now.driven_by && !now.controlled;
    })) << c.mode << " still holds its place";
    EXPECT_TRUE(testing::eventually([&] { return entries(proc / "task") <= threads; }))
        << c.mode << ": " << entries(proc / "task") << " threads, " << threads << " before";
    EXPECT_TRUE(testing::eventually([&] { return entries(proc / "fd") <= fds; }))
        << c.mode << ": " << entries(proc / "fd") << " descriptors, " << fds << " before";
    // The place is free: the same attach again gets in and is refused nothing.
    TmuxPane again("trap true INT; " + rc_line(c.args));
    ASSERT_TRUE(again.wait_for("tick")) << c.mode << "\n" << again.last;
    again.keys(c.mode == "viewer" ? std::vector<std::string>{"C-c"} : std::vector<std::string>{"C-b", "d"});
    ASSERT_TRUE(again.wait_for("[exit 0]")) << c.mode << "\n" << again.last;
    EXPECT_NE(again.last.find("[detached — 'L' still running]"), std::string::npos) << again.last;
  }
}

// A viewer that stops reading (SIGSTOP) while the program prints fast
// loses its place for good rather than having the daemon hold its output;
// killed afterwards it leaves the broker's threads where they were before
// it attached.
TEST_F(AttachRelease, AStoppedViewerIsEvictedAndStaysOut) {
  if (!started_) return;
  host("F", "while :; do head -c 65536 /dev/zero | tr '\\0' x; echo; sleep 0.05; done");
  // One attach that leaves cleanly first: what the broker starts once for
  // the first attach is in the baseline.
  {
    TmuxPane warm("trap true INT; " + rc_line({"F", "--view"}));
    ASSERT_TRUE(warm.wait_for("xxxxxxxx")) << warm.last;
    warm.keys({"C-c"});
    ASSERT_TRUE(warm.wait_for("[exit 0]")) << warm.last;
  }
  ASSERT_TRUE(testing::eventually([&] { return info("F").viewer_count.value_or(0) == 0; }));
  const fs::path proc = broker_proc();
  const std::size_t threads = entries(proc / "task");
  TmuxPane viewer(rc_line({"F", "--view"}));
  ASSERT_TRUE(viewer.wait_for("xxxxxxxx")) << viewer.last;
  ASSERT_TRUE(testing::eventually([&] { return info("F").viewer_count.value_or(0) == 1; }));
  const pid_t pid = rc_pid(viewer);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  EXPECT_TRUE(testing::eventually([&] { return info("F").viewer_count.value_or(0) == 0; }, 120s))
      << "the stopped viewer keeps its place";
  // Out for good: its attach ended, nothing joins again in its name.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(info("F").viewer_count.value_or(0), 0u);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(viewer.wait_for("[exit 137]")) << viewer.last;
  EXPECT_TRUE(testing::eventually([&] { return entries(proc / "task") <= threads; }))
      << entries(proc / "task") << " threads, " << threads << " before";
}

TEST_F(AttachRelease, AViewerPastTheCapIsToldSoAndExitsNonZero) {
  if (!started_) return;
  host("L", std::string(kTicker));
  // 32 viewers on one connection fill the cap.
  daemon::BrokerClient holder = client();
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(holder.subscribe(proto::SubscribeReq{session_, 0, proto::AttachIntent::Viewer, std::nullopt}));
  ASSERT_TRUE(testing::eventually([&] { return info("L").viewer_count.value_or(0) == 32; }));
  auto r = kyt.run({"rc", "L", "--view"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "RC_FAIL:L: attach to 'L' refused: the viewer cap is reached\n");
  EXPECT_EQ(r.out.find("no live session"), std::string::npos) << r.out;
}

// A program that reads its input only after a while: the input waits in
// the attach for room in the session's queue, then arrives whole.
TEST_F(AttachRelease, PipedInputWaitsForTheProgramAndArrivesWhole) {
  if (!started_) return;
  const fs::path got = kyt.root() / "got.txt";
  host("S", "stty -echo; sleep 4; exec cat >'" + got.string() + "'");
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += fmt::format("line {:05} of the piped input\n", i);
  auto r = kyt.run({"rc", "S"}, {}, lines);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.out.ends_with("\r\n[detached — 'S' still running]\n")) << r.out;
  // rc ended once all of it was in the session's queue; the program takes
  // it from there.
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(got).size() == lines.size(); }, 30s))
      << testing::read_file(got).size() << " of " << lines.size() << " bytes";
  EXPECT_EQ(testing::read_file(got), lines);
}

TEST_F(AttachRelease, EveryFailureToAttachExitsNonZeroWithOneLine) {
  if (!started_) return;
  host("L", std::string(kTicker));
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole line, or how it starts
  };
  const Case cases[] = {
      {{"rc", "nobody"},
       "RC_FAIL:nobody: No live session for 'nobody' — not running on this node or any visible subnet.\n"},
      {{"rc", "bad/id"}, "RC_FAIL:bad/id: 'bad/id' is no endpoint address: endpoint id has "
                         "a disallowed character"},
  };
  for (const Case& c : cases) {
    auto r = kyt.run(c.args, {}, std::string("x\n"));
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("AddrError"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("detached"), std::string::npos) << r.out;
  }
  // Control held by another: the refusal names it, and the input sent
  // meanwhile is counted as not delivered.
  daemon::BrokerClient holder = client();
  ASSERT_TRUE(holder.subscribe(proto::SubscribeReq{session_, 0, proto::AttachIntent::Control, std::string("node-x")}));
  ASSERT_TRUE(testing::eventually([&] { return info("L").driven_by.has_value(); }));
  // The pre-check reads the perch mark: a one-line refusal, exit 1.
  auto pre = kyt.run({"rc", "L"}, {}, std::string("typed\n"));
  EXPECT_TRUE(pre.exited_with(1)) << pre.describe();
  EXPECT_EQ(pre.err,
            "RC_FAIL:L: 'L' is controlled by node-x. `kyt rc L --view` to watch read-only, `kyt rc L --take` to take "
            "control (kicks node-x)\n");
}

}  // namespace
}  // namespace kyt
