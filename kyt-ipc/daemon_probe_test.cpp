#include "kyt-ipc/daemon_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_kinds.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

using std::chrono::milliseconds;

// A manager that can be told to have a service.
class FakeManager : public DaemonManager {
 public:
  bool installed = false;
  bool active = false;
  bool start_ok = false;
  bool is_installed() const override { return installed; }
  bool is_active() const override { return active; }
  proto::IpcResult<void> start_service() override {
    if (start_ok) return {};
    return std::unexpected(proto::IpcError{proto::IpcErrc::Io, "no unit", 0});
  }
  proto::IpcResult<void> stop_service() override { return {}; }
  std::string manager_name() const override { return "fake"; }
  std::optional<std::string> unmanaged_note() const override { return std::nullopt; }
};

// Counts probes, launches, sleeps and stops; the probe answers from
// `answer_at` on (0: never); the instance lock is held for the first
// `held_for` looks at it (-1: always). `events` records the order of the
// stop mark, the probes and the exchange.
struct Harness {
  int answer_at = 0;
  int held_for = 0;
  int held_looks = 0;
  std::string events;
  int probes = 0;
  int launches = 0;
  int stops = 0;
  milliseconds slept{0};
  int sleeps = 0;
  std::vector<std::string> lines;
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  proto::IpcResult<Launched> launch_result;
  proto::IpcResult<void> stop_result;

  LifecycleDeps deps() {
    LifecycleDeps d;
    d.probe = [this] {
      events += 'p';
      return ++probes >= answer_at && answer_at > 0;
    };
    d.mark_stop = [this] { events += 'm'; };
    d.instance_held = [this] { return held_for < 0 || held_looks++ < held_for; };
    d.launch = [this] {
      ++launches;
      return launch_result;
    };
    d.stop_exchange = [this] {
      events += 's';
      ++stops;
      return stop_result;
    };
    d.sleep = [this](milliseconds m) {
      slept += m;
      ++sleeps;
    };
    d.manager = manager;
    d.emit = [this](std::string_view l) { lines.emplace_back(l); };
    return d;
  }
};

TEST(StartDaemon, RunningDaemonIsLeftAlone) {
  Harness h;
  h.answer_at = 1;
  EXPECT_EQ(start_daemon(h.deps()).kind, StartOutcome::Kind::AlreadyRunning);
  EXPECT_TRUE(ensure_daemon(h.deps()));
  EXPECT_EQ(h.probes, 2);
  EXPECT_EQ(h.launches, 0);
}

TEST(StartDaemon, StartWindowIsTwoHundredProbesOfSleep) {
  // Answers on the 200th probe of the window (the 201st overall): started.
  Harness late;
  late.answer_at = 201;
  EXPECT_EQ(start_daemon(late.deps()).kind, StartOutcome::Kind::Started);
  EXPECT_EQ(late.launches, 1);
  EXPECT_EQ(late.sleeps, 199);

  // Never answers: 200 probes in the window, 5 s of sleeps, no probe after
  // the last sleep.
  Harness never;
  const StartOutcome out = start_daemon(never.deps());
  ASSERT_EQ(out.kind, StartOutcome::Kind::StartFailed);
  EXPECT_EQ(out.error.kind, proto::IpcErrc::TimedOut);
  EXPECT_EQ(out.error.text(), "daemon did not come up within the start window");
  EXPECT_EQ(never.probes, 201);
  EXPECT_EQ(never.slept, milliseconds(5000));

  Harness ensure;
  auto r = ensure_daemon(ensure.deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "daemon did not come up within the start window");
  EXPECT_EQ(ensure.probes, 201);
}

TEST(StartDaemon, ClosedStartWindowNamesTheLogWhenThereIsOne) {
  testing::TempDir dir;
  Harness h;
  LifecycleDeps deps = h.deps();
  deps.log_path = dir / "logs" / "daemon.stderr.log";
  const StartOutcome unwritten = start_daemon(deps);
  ASSERT_EQ(unwritten.kind, StartOutcome::Kind::StartFailed);
  EXPECT_EQ(unwritten.error.text(), "daemon did not come up within the start window");
  dir.write("logs/daemon.stderr.log", "DAEMON_EXIT: …\n");
  const StartOutcome out = start_daemon(deps);
  ASSERT_EQ(out.kind, StartOutcome::Kind::StartFailed);
  EXPECT_EQ(out.error.text(), "daemon did not come up within the start window — see " + deps.log_path.string());
  auto r = ensure_daemon(deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), out.error.text());

  // A daemon that holds the data home without answering is named first.
  deps.holder = [] { return std::optional<InstanceHolder>(InstanceHolder{4242, 77}); };
  const StartOutcome held = start_daemon(deps);
  ASSERT_EQ(held.kind, StartOutcome::Kind::StartFailed);
  EXPECT_EQ(held.error.text(),
            "daemon did not come up within the start window — the daemon (pid 4242) that holds this data home has not "
            "answered — see " + deps.log_path.string());
  r = ensure_daemon(deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), held.error.text());
}

TEST(StartDaemon, LaunchFailureIsReturnedWithoutProbing) {
  Harness h;
  h.launch_result = std::unexpected(proto::IpcError{proto::IpcErrc::Io, "every rung failed", 0});
  const StartOutcome out = start_daemon(h.deps());
  ASSERT_EQ(out.kind, StartOutcome::Kind::StartFailed);
  EXPECT_EQ(out.error.text(), "every rung failed");
  EXPECT_EQ(h.probes, 1);
  auto r = ensure_daemon(h.deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "every rung failed");
}

TEST(StartDaemon, InstalledServiceIsTriedFirst) {
  Harness fallback;
  fallback.answer_at = 2;
  fallback.manager->installed = true;
  EXPECT_EQ(start_daemon(fallback.deps()).kind, StartOutcome::Kind::Started);
  EXPECT_EQ(fallback.launches, 1);
  EXPECT_EQ(fallback.lines,
            std::vector<std::string>{"DAEMON_SERVICE_START_FALLBACK: no unit — starting a manual daemon"});

  Harness via;
  via.manager->installed = true;
  via.manager->start_ok = true;
  const StartOutcome out = start_daemon(via.deps());
  EXPECT_EQ(out.kind, StartOutcome::Kind::StartedVia);
  EXPECT_EQ(out.manager, "fake");
  EXPECT_EQ(via.launches, 0);
}

TEST(StopDaemon, OutcomesFollowProbeAndExchange) {
  Harness none;
  EXPECT_EQ(request_daemon_stop(none.deps()).kind, StopOutcome::Kind::NotRunning);
  EXPECT_EQ(none.stops, 0);
  EXPECT_EQ(none.probes, 1);

  Harness ok;
  ok.answer_at = 1;
  EXPECT_EQ(request_daemon_stop(ok.deps()).kind, StopOutcome::Kind::StopConfirmed);
  EXPECT_EQ(ok.stops, 1);

  Harness stuck;
  stuck.answer_at = 1;
  stuck.stop_result = std::unexpected(proto::IpcError{
      proto::IpcErrc::TimedOut, "daemon acked stopping but kept answering past the stop barrier", 0});
  const StopOutcome out = request_daemon_stop(stuck.deps());
  ASSERT_EQ(out.kind, StopOutcome::Kind::StopFailed);
  EXPECT_EQ(out.error.text(), "daemon acked stopping but kept answering past the stop barrier");

  Harness managed;
  managed.manager->installed = managed.manager->active = true;
  const StopOutcome via = request_daemon_stop(managed.deps());
  EXPECT_EQ(via.kind, StopOutcome::Kind::StoppedVia);
  EXPECT_EQ(via.manager, "fake");
  EXPECT_EQ(managed.stops, 0);
}

// A daemon that holds the data home but does not serve yet is stopped too:
// the stop mark comes before the first look, and the stop waits until the
// daemon either serves (and gets the exchange) or lets the lock go.
TEST(StopDaemon, DaemonOnItsWayUpIsStopped) {
  struct Case {
    const char* what;
    int answer_at;
    int held_for;
    StopOutcome::Kind kind;
    const char* events;
  };
  const Case cases[] = {
      {"nothing holds the lock", 0, 0, StopOutcome::Kind::NotRunning, "mp"},
      {"serves on the third probe", 3, -1, StopOutcome::Kind::StopConfirmed, "mppps"},
      {"ends after two more looks", 0, 2, StopOutcome::Kind::StopConfirmed, "mppp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.answer_at = c.answer_at;
    h.held_for = c.held_for;
    EXPECT_EQ(request_daemon_stop(h.deps()).kind, c.kind);
    EXPECT_EQ(h.events, c.events);
  }

  // Neither serving nor ending: the stop gives up after the wait.
  Harness stuck;
  stuck.held_for = -1;
  const StopOutcome out = request_daemon_stop(stuck.deps());
  ASSERT_EQ(out.kind, StopOutcome::Kind::StopFailed);
  EXPECT_EQ(out.error.kind, proto::IpcErrc::TimedOut);
  EXPECT_EQ(out.error.text(), "a daemon holds this data home but neither served nor ended within 10 s");
  EXPECT_EQ(stuck.slept, kStartingDaemonWait);
  EXPECT_EQ(stuck.stops, 0);

  // Its process known (held up reading a huge file, say): after the wait it
  // is ended through its process, and the stop says how that went.
  for (const bool ended : {true, false}) {
    SCOPED_TRACE(ended);
    Harness held_up;
    held_up.held_for = -1;
    LifecycleDeps d = held_up.deps();
    d.holder = [] { return std::optional<InstanceHolder>(InstanceHolder{4242, 77}); };
    d.has_served = [](const InstanceHolder&) { return false; };
    std::vector<std::uint32_t> signalled;
    d.stop_unreachable = [&](const InstanceHolder& holder) -> proto::IpcResult<void> {
      signalled.push_back(holder.pid);
      if (ended) return {};
      return std::unexpected(proto::IpcError{proto::IpcErrc::TimedOut, "still running", 0});
    };
    const StopOutcome got = request_daemon_stop(d);
    EXPECT_EQ(got.kind, ended ? StopOutcome::Kind::StopConfirmed : StopOutcome::Kind::StopFailed);
    if (!ended) {
      EXPECT_EQ(got.error.text(), "still running");
    }
    EXPECT_EQ(signalled, std::vector<std::uint32_t>{4242});
    EXPECT_EQ(held_up.slept, kStartingDaemonWait);
  }
}

// A start during a stop waits for the stop to end and then starts: a
// daemon that answers while a stop is under way (or once a stop began) is
// on its way out, not running.
TEST(StartDaemon, AStopUnderWayIsWaitedForAndThenADaemonStarts) {
  struct Case {
    const char* what;
    int first_held;     // the first look at the stop lock that finds it held
    int held_looks;     // how many looks in a row find it held
    bool mark_changes;  // a stop marks between the first probe and the check after it
    bool old_answers;   // the old daemon answers until its stop is over
  };
  const Case cases[] = {
      {"stop under way", 0, 8, false, false},
      {"stop begins after the probe", 0, 0, true, false},
      // The stop has taken its lock after the start's wait but not marked
      // yet when the old daemon answers the probe.
      {"stop begins between the wait and the probe", 1, 4, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    int stop_looks = 0;
    std::string mark = "before";
    bool stopped = false;
    LifecycleDeps deps = h.deps();
    deps.stop_under_way = [&] {
      const int look = stop_looks++;
      const bool held = look >= c.first_held && look < c.first_held + c.held_looks;
      if (!held && c.held_looks > 0 && look >= c.first_held + c.held_looks) stopped = true;
      return held;
    };
    deps.stop_mark = [&] { return mark; };
    // The old daemon answers until its stop is over; the launched one
    // answers at once.
    deps.probe = [&] {
      if (c.mark_changes && mark == "before") {
        mark = "stopped";
        return true;
      }
      if (c.mark_changes && !stopped) {
        stopped = true;
        return false;
      }
      return h.launches > 0 || (c.old_answers && !stopped);
    };
    const StartOutcome out = start_daemon(deps);
    EXPECT_EQ(out.kind, StartOutcome::Kind::Started) << out.error.text();
    EXPECT_EQ(h.launches, 1);
    EXPECT_TRUE(stopped);
  }
}

// Of starts racing each other, the one whose launched daemon lost the data
// home to another's says that a daemon runs, without its launch's lines
// (they name a process that does not serve); the winner says its lines.
TEST(StartDaemon, OnlyTheLaunchThatServesIsReported) {
  for (const std::uint32_t serving : {77u, 78u}) {
    Harness h;
    h.answer_at = 2;
    h.launch_result = Launched{77, {"DAEMON_LAUNCH_VIA_BREAKAWAY: pid 77"}};
    LifecycleDeps deps = h.deps();
    deps.holder = [serving] { return std::optional<InstanceHolder>(InstanceHolder{serving, 1}); };
    deps.has_served = [](const InstanceHolder&) { return false; };
    const StartOutcome out = start_daemon(deps);
    if (serving == 77) {
      EXPECT_EQ(out.kind, StartOutcome::Kind::Started);
      EXPECT_EQ(h.lines, std::vector<std::string>{"DAEMON_LAUNCH_VIA_BREAKAWAY: pid 77"});
    } else {
      EXPECT_EQ(out.kind, StartOutcome::Kind::AlreadyRunning);
      EXPECT_TRUE(h.lines.empty());
    }
  }
}

// A stop that comes while the start window is open ends the launched
// daemon before it serves: the start says so rather than that the window
// closed.
TEST(StartDaemon, AStopDuringTheStartWindowIsNamed) {
  Harness h;
  LifecycleDeps deps = h.deps();
  int marks = 0;
  deps.stop_mark = [&] { return marks++ < 1 ? std::string("old") : std::string("new"); };
  const StartOutcome out = start_daemon(deps);
  ASSERT_EQ(out.kind, StartOutcome::Kind::StartFailed);
  EXPECT_EQ(out.error.text(), kStopCameWhileStarting);
}

// A daemon that has served but whose sockets are gone is stopped through
// its process; one that is still starting is waited for as before.
TEST(StopDaemon, AnUnreachableDaemonIsStoppedThroughItsProcess) {
  for (const bool served : {true, false}) {
    SCOPED_TRACE(served);
    Harness h;
    h.held_for = served ? -1 : 2;
    std::vector<InstanceHolder> signalled;
    LifecycleDeps deps = h.deps();
    deps.holder = [] { return std::optional<InstanceHolder>(InstanceHolder{4242, 99}); };
    deps.has_served = [served](const InstanceHolder&) { return served; };
    deps.stop_unreachable = [&](const InstanceHolder& holder) -> proto::IpcResult<void> {
      signalled.push_back(holder);
      return {};
    };
    EXPECT_EQ(request_daemon_stop(deps).kind, StopOutcome::Kind::StopConfirmed);
    const std::vector<InstanceHolder> expected =
        served ? std::vector<InstanceHolder>{InstanceHolder{4242, 99}} : std::vector<InstanceHolder>{};
    EXPECT_EQ(signalled, expected);
    EXPECT_EQ(h.stops, 0);
  }
}

// The runtime folder removed between the probe and the stop exchange: the
// exchange fails, the daemon no longer answers, and it is stopped through
// its process. A daemon that still answers after a failed exchange is a
// failed stop.
TEST(StopDaemon, AnExchangeThatLosesTheSocketsStopsThroughTheProcess) {
  struct Case {
    const char* what;
    int answer_from;  // probes from this one on answer...
    int answer_to;    // ...up to this one
    StopOutcome::Kind kind;
    std::size_t signalled;
  };
  const Case cases[] = {
      {"sockets gone after the first probe", 1, 1, StopOutcome::Kind::StopConfirmed, 1},
      {"still answering", 1, 100, StopOutcome::Kind::StopFailed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.held_for = -1;
    h.stop_result = std::unexpected(proto::IpcError{
        proto::IpcErrc::NotFound, "cannot open runtime folder /run/user/1000/kyt: No such file or directory", 2});
    std::vector<InstanceHolder> signalled;
    LifecycleDeps deps = h.deps();
    deps.probe = [&] {
      ++h.probes;
      return h.probes >= c.answer_from && h.probes <= c.answer_to;
    };
    deps.holder = [] { return std::optional<InstanceHolder>(InstanceHolder{4242, 99}); };
    deps.has_served = [](const InstanceHolder&) { return true; };
    deps.stop_unreachable = [&](const InstanceHolder& holder) -> proto::IpcResult<void> {
      signalled.push_back(holder);
      return {};
    };
    const StopOutcome out = request_daemon_stop(deps);
    EXPECT_EQ(out.kind, c.kind) << out.error.text();
    EXPECT_EQ(h.stops, 1);
    EXPECT_EQ(signalled.size(), c.signalled);
  }
}

// A seed socket in a private folder whose server either answers pings or
// accepts and then says nothing.
class SeedStub {
 public:
  SeedStub(const std::filesystem::path& dir, bool answers) {
    auto listener = platform::listen_local_socket_in(dir, "seed.sock");
    EXPECT_TRUE(listener);
    listener_.emplace(std::move(*listener));
    thread_ = std::thread([this, answers] {
      while (true) {
        auto conn = listener_->accept();
        if (!conn || stop_) return;
        if (!answers) {
          held_.push_back(std::move(*conn));
          continue;
        }
        if (!proto::read_hello(*conn, proto::Role::Brain)) continue;
        auto ping = proto::read_ipc_frame(*conn);
        if (ping && ping->kind == proto::kind::ping) {
          (void)proto::write_ipc_frame(*conn, proto::Envelope::make(std::string(proto::kind::pong)));
        }
      }
    });
  }
  ~SeedStub() {
    stop_ = true;
    (void)platform::connect_local_socket_in(listener_->path().parent_path(), "seed.sock");
    thread_.join();
  }

 private:
  std::optional<platform::LocalListener> listener_;
  std::vector<platform::LocalStream> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ProbeSeed, AnswersOnlyForPong) {
  kyt::testing::TempDir dir;
  const SocketAddr addr(dir.path(), "seed.sock");
  EXPECT_FALSE(probe_seed(addr, milliseconds(200))) << "nobody listens";
  {
    SeedStub stub(dir.path(), true);
    EXPECT_TRUE(probe_seed(addr, milliseconds(2000)));
  }
  {
    // A daemon that accepts but never answers must not hang the caller.
    SeedStub silent(dir.path(), false);
    EXPECT_FALSE(probe_seed(addr, milliseconds(200)));
  }
}

}  // namespace
}  // namespace kyt::daemon
