// What becomes of a hosted endpoint's program, under a real daemon, after
// `kyt endpoint stop`, `shutdown` and `purge`: a soft stop keeps it and
// `kyt rc` / `kyt endpoint run` still reach it; shutdown and purge end it
// with its `kyt ready`, so nothing is left running that no command shows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-delivery/agent_delivery.h"
#include "kyt-identity/access_store.h"
#include "kyt-json/json_reader.h"
#include "kyt-store/json_store_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/session_log.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;

class EndpointHostedEnd : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override {
    start_daemon();
    if (!started_) return;
    // The program registers its endpoint itself (but for an id starting
    // "nr") and writes what it reads to <data home>/got-<id>; each start
    // notes its pid and its `kyt ready`'s (0 for none).
    auto r = testing::add_script_adapter(
        kyt, "keeper",
        "#!/bin/sh\n"
        "case \"$1\" in nr*) echo \"$$ 0\" >>\"$KYT_HOME/pids-$1\" ;; *)\n'" +
            testing::kyt_binary().string() +
            "' ready \"$1\" >/dev/null 2>&1 &\n"
            "echo \"$$ $!\" >>\"$KYT_HOME/pids-$1\" ;; esac\n"
            "exec cat >\"$KYT_HOME/got-$1\"\n");
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    // The same with psyche roles, its program listening with `kyt api
    // listen` (which marks such an endpoint online) instead.
    r = testing::add_script_adapter(kyt, "sage",
                                    "#!/bin/sh\n'" + testing::kyt_binary().string() +
                                        "' api --adapter sage listen \"$1\" >/dev/null 2>&1 &\n"
                                        "echo \"$$ $!\" >>\"$KYT_HOME/pids-$1\"\n"
                                        "exec cat >\"$KYT_HOME/got-$1\"\n",
                                    "[session.psyche_init]\ncommand = \"true\"\n");
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  testing::ProcessResult run_endpoint(const std::string& id, const std::string& adapter = "keeper") {
    return kyt.run({"endpoint", "run", "--adapter", adapter, "--id", id, "--start"});
  }
  // Runs the endpoint and waits until its `kyt ready` listens; the pids of
  // its program and of that `kyt ready`.
  std::pair<platform::Pid, platform::Pid> run_and_listen(const std::string& id) {
    const std::size_t before = starts(id).size();
    auto r = run_endpoint(id);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_TRUE(testing::eventually([&] { return starts(id).size() > before && listening(id); })) << r.describe();
    const auto all = starts(id);
    return all.empty() ? std::pair<platform::Pid, platform::Pid>{} : all.back();
  }
  bool listening(const std::string& id) {
    const auto entered = kyt.enter();
    return daemon::live_listener_address(id, store::ulkery_dir()).has_value();
  }
  // The (program, `kyt ready`) pids of each start of the endpoint's program.
  std::vector<std::pair<platform::Pid, platform::Pid>> starts(const std::string& id) {
    std::vector<std::pair<platform::Pid, platform::Pid>> out;
    std::istringstream lines(testing::read_file(kyt.kyt_home() / ("pids-" + id)));
    for (platform::Pid program = 0, ready = 0; lines >> program >> ready;) out.emplace_back(program, ready);
    return out;
  }
  // Whether the program and its `kyt ready` are gone (or go: a process
  // killed takes a moment to finish exiting).
  bool ended(std::pair<platform::Pid, platform::Pid> pids) {
    return testing::eventually([&] { return !platform::pid_alive(pids.first) && !platform::pid_alive(pids.second); });
  }
  // The pid the running brain noted in its ready file, 0 for none.
  platform::Pid brain_pid() {
    auto ready = json::parse(testing::read_file(kyt.kyt_home() / "brain.ready"));
    const json::Value* pid = ready && ready->is_object() ? ready->find("pid") : nullptr;
    return pid != nullptr && pid->kind() == json::Value::Kind::Unsigned ? static_cast<platform::Pid>(pid->as_u64())
                                                                        : 0;
  }
  // Kills the brain and waits until the broker has started the next one.
  void restart_brain() {
    const platform::Pid before = brain_pid();
    ASSERT_NE(before, 0);
    ASSERT_EQ(::kill(before, SIGKILL), 0);
    ASSERT_TRUE(testing::eventually(
        [&] {
          const platform::Pid now = brain_pid();
          return now != 0 && now != before;
        },
        std::chrono::seconds(30)))
        << log();
  }
  // The status word `endpoint list` shows for `id`, empty when not listed.
  std::string listed_status(const std::string& id) { return testing::listed_status(kyt, id); }
  // Waits until the daemon's reconcile has run a whole pass, wake included:
  // a planted record of an ended spawn is marked offline by one pass, and
  // once more, planted again, by the next.
  void await_reconcile_pass() {
    for (int pass = 0; pass < 2; ++pass) {
      testing::write_perch(kyt, "canary", [](store::InfoJson& info) {
        info.state = "live_agent";
        info.status = "unbound";
      });
      ASSERT_TRUE(testing::eventually([&] {
        auto info = testing::read_perch(kyt, "canary");
        return info && info->status == std::optional<std::string>("offline");
      }));
    }
  }
};

// After a soft stop the program still runs: `kyt rc` reaches it, and
// `kyt endpoint run` ends it and brings the endpoint back online with a new
// program instead of calling it already live.
TEST_F(EndpointHostedEnd, AStoppedEndpointsProgramIsReachedAndRunBringsItBackOnline) {
  if (!started_) return;
  const auto first = run_and_listen("es1");
  ASSERT_TRUE(first.first);
  auto r = kyt.run({"endpoint", "stop", "es1"});
  ASSERT_EQ(r.err, "STOPPED:es1\n") << r.describe();
  ASSERT_TRUE(hosted("es1"));

  r = kyt.run({"rc", "es1"}, {}, std::string("after the stop\n"));
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_file(kyt.kyt_home() / "got-es1").starts_with("after the stop");
  })) << testing::read_file(kyt.kyt_home() / "got-es1");

  r = run_endpoint("es1");
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err.find("ENDPOINT_ALREADY_LIVE"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("SESSION_ENDED:es1 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ENDPOINT_RUN_STARTED:es1 "), std::string::npos) << r.err;
  EXPECT_TRUE(ended(first)) << "the program the stop left running";
  ASSERT_TRUE(testing::eventually([&] { return starts("es1").size() == 2 && listening("es1"); }));
  EXPECT_EQ(listed_status("es1"), "ONLINE");
  EXPECT_TRUE(hosted("es1"));
}

// A purge ends the program hosted for the endpoint, with its `kyt ready`,
// whether it was online (--force) or soft-stopped first, or kept up by the
// daemon (its program never registered itself); the daemon then hosts
// nothing, and nothing starts the program again, not even its wake.
TEST_F(EndpointHostedEnd, APurgeEndsTheHostedProgramSoNothingRunsUnseen) {
  if (!started_) return;
  struct Case {
    std::string id;
    bool stopped_first;
  };
  for (const Case& c : {Case{"pg1", false}, Case{"pg2", true}, Case{"nrpg3", false}}) {
    SCOPED_TRACE(c.id);
    std::pair<platform::Pid, platform::Pid> pids;
    if (c.id.starts_with("nr")) {
      ASSERT_TRUE(run_endpoint(c.id).exited_with(0));
      ASSERT_TRUE(testing::eventually([&] { return starts(c.id).size() == 1 && hosted(c.id); }));
      pids = starts(c.id).back();
      // The session its harness reported, which a wake would resume.
      const auto entered = kyt.enter();
      store::SessionEntry entry{"2026-01-01T00:00:00Z", "harness-s1", store::SessionTrigger::Boot, std::nullopt,
                                std::nullopt, "keeper"};
      ASSERT_TRUE(store::append_session_entry(store::perch_dir(c.id), entry));
    } else {
      pids = run_and_listen(c.id);
    }
    ASSERT_TRUE(pids.first);
    if (c.stopped_first) {
      ASSERT_TRUE(kyt.run({"endpoint", "stop", c.id}).exited_with(0));
    }
    std::vector<std::string> purge{"endpoint", "purge", c.id, "--yes"};
    if (!c.stopped_first) purge.push_back("--force");
    auto r = kyt.run(purge);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_NE(r.err.find(fmt::format("SESSION_ENDED:{} ", c.id)), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(fmt::format("PURGED:{}\n", c.id))) << r.err;
    EXPECT_FALSE(hosted(c.id));
    EXPECT_TRUE(ended(pids)) << "the program or its kyt ready runs on";
    EXPECT_FALSE(fs::exists(kyt.kyt_home() / "ulkery" / c.id)) << "the perch came back";
    r = kyt.run({"rc", c.id}, {}, std::string("anyone?\n"));
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
  }
  ASSERT_NO_FATAL_FAILURE(await_reconcile_pass());
  for (const std::string id : {"pg1", "pg2", "nrpg3"}) {
    EXPECT_EQ(starts(id).size(), 1u) << id << ": the purged endpoint's program was started again";
    EXPECT_FALSE(hosted(id)) << id;
  }
  auto stop = kyt.run({"daemon", "stop"});
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
}

// A purge held back after it ended the program (here by the access list's
// lock, the records not yet gone) leaves nothing that brings the program
// back meanwhile: it ended for good, not to be restarted. Neither the
// daemon's wake nor a brain started again meanwhile (which resumes what the
// last one hosted) brings it back.
TEST_F(EndpointHostedEnd, APurgeHeldBackAfterItsProgramEndedLetsNothingStartItAgain) {
  if (!started_) return;
  const std::string id = "nrph";
  ASSERT_TRUE(run_endpoint(id).exited_with(0));
  ASSERT_TRUE(testing::eventually([&] { return starts(id).size() == 1 && hosted(id); }));
  const auto pids = starts(id).back();
  {
    const auto entered = kyt.enter();
    store::SessionEntry entry{"2026-01-01T00:00:00Z", "harness-s1", store::SessionTrigger::Boot, std::nullopt,
                              std::nullopt, "keeper"};
    ASSERT_TRUE(store::append_session_entry(store::perch_dir(id), entry));
  }
  // The daemon keeps it up from now on.
  auto woke = kyt.run({"endpoint", "wake", id});
  ASSERT_TRUE(woke.err.starts_with("WOKE:" + id + " (Dormant -> Active)")) << woke.describe();
  std::optional<platform::FileLock> held;
  {
    const auto entered = kyt.enter();
    auto lock = store::lock_store_file(store::access_path());
    ASSERT_TRUE(lock) << lock.error().message();
    held.emplace(std::move(*lock));
  }
  testing::ProcessResult purged;
  std::thread purge([&] { purged = kyt.run({"endpoint", "purge", id, "--force", "--yes"}); });
  const bool program_ended = ended(pids) && testing::eventually([&] { return !hosted(id); });
  if (program_ended) {
    await_reconcile_pass();
    restart_brain();
    await_reconcile_pass();
  }
  const std::size_t started = starts(id).size();
  held.reset();
  purge.join();
  ASSERT_TRUE(program_ended) << purged.describe();
  EXPECT_EQ(started, 1u) << "the program was started again while the purge was held back"
                         << log();
  EXPECT_TRUE(purged.exited_with(0)) << purged.describe();
  EXPECT_TRUE(purged.err.ends_with("PURGED:" + id + "\n")) << purged.err;
  ASSERT_NO_FATAL_FAILURE(await_reconcile_pass());
  EXPECT_EQ(starts(id).size(), 1u) << "the program was started again after the purge";
  EXPECT_FALSE(hosted(id));
  EXPECT_FALSE(fs::exists(kyt.kyt_home() / "ulkery" / id)) << "the perch came back";
}

// An endpoint of an adapter with psyche roles, whose program's own listen
// marked it online, comes back after `daemon stop --force` and a start like
// any other; and once its program is killed it is not left ONLINE with
// nothing behind it.
TEST_F(EndpointHostedEnd, AListenMarkedOnlineEndpointComesBackAndIsNotOnlineWithoutItsProgram) {
  if (!started_) return;
  const std::string id = "ps1";
  ASSERT_TRUE(run_endpoint(id, "sage").exited_with(0));
  ASSERT_TRUE(testing::eventually([&] { return starts(id).size() == 1 && listed_status(id) == "ONLINE"; }))
      << listed_status(id) << log();
  auto stop = kyt.run({"daemon", "stop", "--force"});
  ASSERT_TRUE(stop.exited_with(0)) << stop.describe();
  ASSERT_TRUE(ended(starts(id).back()));
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  EXPECT_TRUE(testing::eventually([&] { return starts(id).size() == 2 && hosted(id); }, std::chrono::seconds(30)))
      << log();
  EXPECT_TRUE(testing::eventually([&] { return log().find("DAEMON_RESTART_RESUME:" + id + ":") != std::string::npos; }))
      << log();
  ASSERT_TRUE(testing::eventually([&] { return listed_status(id) == "ONLINE"; })) << listed_status(id);

  // Its program killed: no longer ONLINE, unless the daemon started it anew.
  const auto second = starts(id).back();
  ASSERT_EQ(::kill(second.first, SIGKILL), 0);
  ASSERT_TRUE(ended(second));
  EXPECT_TRUE(testing::eventually([&] { return listed_status(id) != "ONLINE" || starts(id).size() > 2; },
                                  std::chrono::seconds(30)))
      << listed_status(id) << log();
  if (starts(id).size() == 2) {
    auto status = kyt.run({"daemon", "status"});
    std::istringstream lines(status.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" " + id + " ") != std::string::npos) {
        EXPECT_NE(line.find("ready=false alive=false"), std::string::npos) << line;
      }
    }
  }
}

// A person binds the endpoint of a hosted program from their own terminal
// (`kyt api listen`) and ends it there: the endpoint reads UNBOUND
// again, as before the bind, since its program runs on; not OFFLINE.
TEST_F(EndpointHostedEnd, AnEndedOwnListenLeavesTheHostedEndpointUnbound) {
  if (!started_) return;
  const std::string id = "nrown";
  ASSERT_TRUE(run_endpoint(id).exited_with(0));
  ASSERT_TRUE(testing::eventually([&] { return starts(id).size() == 1 && hosted(id); }));
  ASSERT_TRUE(testing::eventually([&] { return listed_status(id) == "UNBOUND"; })) << listed_status(id);

  // The person's terminal: a process the listen is anchored to.
  kyt::testing::TempDir dir{"kyt-own-listen-"};
  pid_t terminal = 0;
  {
    const char* argv[] = {"/bin/sleep", "600", nullptr};
    ASSERT_EQ(::posix_spawn(&terminal, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  }
  const std::string anchor = std::to_string(terminal);
  auto seeded = kyt.run({"api", "seed", "--pid", anchor, "--session-id", "person-1"});
  ASSERT_TRUE(seeded.exited_with(0)) << seeded.describe();
  cli::test::BackgroundKyt listen(kyt, {"api", "--adapter", "keeper", "listen", id, "--parent-pid", anchor},
                                  dir.path());
  const bool ready = listen.wait_err("READY:" + id);
  const std::string bound = listed_status(id);
  // Ctrl-C in that terminal.
  ::kill(listen.pid(), SIGINT);
  (void)listen.wait();
  ::kill(terminal, SIGKILL);
  ::waitpid(terminal, nullptr, 0);
  ASSERT_TRUE(ready) << listen.err();
  EXPECT_TRUE(bound.starts_with("ONLINE")) << bound;
  EXPECT_EQ(listen.pid(), -1) << "the listen did not end";

  EXPECT_TRUE(testing::eventually([&] { return listed_status(id) == "UNBOUND"; }, std::chrono::seconds(30)))
      << listed_status(id) << log();
  EXPECT_TRUE(hosted(id));
  EXPECT_EQ(starts(id).size(), 1u);
}

// `kyt endpoint shutdown` ends the hosted program, of an online endpoint
// and of a soft-stopped one (whose edge is already taken), and leaves it
// offline: the daemon hosts nothing after it.
TEST_F(EndpointHostedEnd, ShutdownEndsTheHostedProgram) {
  if (!started_) return;
  struct Case {
    std::string id;
    bool stopped_first;
    std::string edge_line;
  };
  for (const Case& c : {Case{"sd1", false, "SHUTDOWN:sd1 (Active -> Suspended)\n"},
                        Case{"sd2", true, "NO_EDGE:sd2 (already in the target state)\n"}}) {
    SCOPED_TRACE(c.id);
    const auto pids = run_and_listen(c.id);
    ASSERT_TRUE(pids.first);
    if (c.stopped_first) {
      ASSERT_TRUE(kyt.run({"endpoint", "stop", c.id}).exited_with(0));
    }
    auto r = kyt.run({"endpoint", "shutdown", c.id});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_TRUE(r.err.starts_with(c.edge_line)) << r.err;
    EXPECT_NE(r.err.find(fmt::format("SESSION_ENDED:{} ", c.id)), std::string::npos) << r.err;
    EXPECT_FALSE(hosted(c.id));
    EXPECT_TRUE(ended(pids)) << "the program or its kyt ready runs on";
    EXPECT_EQ(listed_status(c.id), "OFFLINE");
  }
  auto stop = kyt.run({"daemon", "stop"});
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
}

// A run after a shutdown brings the endpoint back: active in its record,
// which is what the other machines are told; also when its program does not
// register itself (and so never rewrites the record).
TEST_F(EndpointHostedEnd, ARunAfterAShutdownMakesTheEndpointActiveAgain) {
  if (!started_) return;
  for (const std::string id : {"sr1", "nrs1"}) {
    SCOPED_TRACE(id);
    auto r = run_endpoint(id);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    ASSERT_TRUE(testing::eventually([&] { return starts(id).size() == 1 && hosted(id); }));
    r = kyt.run({"endpoint", "shutdown", id});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    ASSERT_EQ(testing::read_perch(kyt, id)->rest_state, std::optional<std::string>("suspended"));

    r = run_endpoint(id);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    ASSERT_TRUE(testing::eventually([&] { return starts(id).size() == 2 && hosted(id); }));
    const auto info = testing::read_perch(kyt, id);
    ASSERT_TRUE(info);
    EXPECT_NE(info->rest_state, std::optional<std::string>("suspended")) << "the run left it resting";
  }
}

// An endpoint the daemon keeps up (rest intent active, its program never
// registered itself) is brought back by the daemon's wake once its program
// ends; one shut down stays down, its program ended for good.
TEST_F(EndpointHostedEnd, AShutDownEndpointIsNotWokenAgain) {
  if (!started_) return;
  auto r = run_endpoint("nr1");
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_TRUE(testing::eventually([&] { return starts("nr1").size() == 1; }));
  {
    // The session its harness reported, which the wake resumes.
    const auto entered = kyt.enter();
    store::SessionEntry entry{"2026-01-01T00:00:00Z", "harness-s1", store::SessionTrigger::Boot, std::nullopt,
                              std::nullopt, "keeper"};
    ASSERT_TRUE(store::append_session_entry(store::perch_dir("nr1"), entry));
  }
  r = kyt.run({"endpoint", "wake", "nr1"});
  ASSERT_TRUE(r.err.starts_with("WOKE:nr1 (Dormant -> Active)")) << r.describe();
  ASSERT_TRUE(kyt.run({"endpoint", "stop", "nr1"}).exited_with(0));
  r = kyt.run({"endpoint", "shutdown", "nr1"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.err.find("SESSION_ENDED:nr1 "), std::string::npos) << r.err;
  ASSERT_NO_FATAL_FAILURE(await_reconcile_pass());
  EXPECT_EQ(starts("nr1").size(), 1u) << "the program was started again";
  EXPECT_FALSE(hosted("nr1"));
}

}  // namespace
}  // namespace kyt
