/*
 * Drives whole passes over perches written to a temporary tree, with a fake pulse in place of the
 * deadline loop. The fake records each start and then stays alive after its stop flag is set until
 * the test releases it, which stands for a turn that is still running. That makes it possible to
 * check that an endpoint going offline and online again gets no second thread until the first has
 * ended.
 */
#include "kyt-brain/psyche_hosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "kyt-runtime/manifest_validate.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kyt::testing::write_file;

// Pulses that run until stopped and then until released.
struct FakePulses {
  // Guards the two lists and `released`, which the pulse threads and the test thread share.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  std::vector<std::string> sessions;
  bool released = false;

  PsychePulseFn fn() {
    return [this](psyche::PsycheHost host, std::string session, proto::BrainStartReason, const psyche::StopFlag& stop) {
      {
        std::lock_guard lock(mutex);
        started.push_back(host.endpoint_id);
        sessions.push_back(session);
      }
      // Leaves only once the stop flag is set; the time limit just starts another round.
      while (!stop.wait_for(1s)) {
      }
      std::unique_lock lock(mutex);
      // Holds the stopped thread open, so its table entry cannot be reaped until release() is
      // called.
      changed.wait(lock, [&] { return released; });
    };
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      // Stays true from here on: a pulse started later still runs until its own stop flag is set,
      // but then ends without waiting.
      released = true;
    }
    changed.notify_all();
  }
  std::vector<std::string> starts() {
    std::lock_guard lock(mutex);
    return started;
  }
};

class PsycheHosts : public kyt::testing::KytTest {
 protected:
  kyt::testing::ScopedEnv scope = kyt.enter();
  kyt::testing::TempDir dir;
  std::vector<runtime::LoadedAdapter> adapters;
  FakePulses pulses;

  void SetUp() override {
    // Adapter "p" declares psyche_init and so yields a host; "q" below has no session part and
    // yields none.
    auto m = runtime::parse_manifest(
        "[adapter]\nname = \"p\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
        "[session]\nsignoff_dir = \"off\"\n[session.psyche_init]\ncommand = \"true\"\n");
    ASSERT_TRUE(m);
    auto plain = runtime::parse_manifest("[adapter]\nname = \"q\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n");
    ASSERT_TRUE(plain);
    runtime::AdapterRecord record;
    record.name = "p";
    record.active = true;
    adapters.push_back({record, *m});
    record.name = "q";
    adapters.push_back({record, *plain});
  }
  void perch(std::string_view id, std::string_view status, std::string_view adapter,
             std::string_view state = "live_agent") {
    // The cwd is the temporary directory, which is where the relative signoff_dir "off" of adapter
    // "p" is resolved.
    write_file(store::perch_dir(id) / "info.json",
               fmt::format(R"({{"id":"{}","started":"1","pid":0,"session_id":"sid-{}","state":"{}","status":"{}",)"
                           R"("adapter":"{}","cwd":"{}"}})",
                           id, id, state, status, adapter, dir.path().string()));
  }
  void pass(PsycheHostTable& table) {
    wake_psyche_hosts(table, adapters, dir.path() / "adapters", store::DaemonConfig{}, proto::BrainStartReason::Cold,
                      pulses.fn());
  }
  void wait_for_starts(std::size_t n) {
    // Gives up after about 10 s (2000 rounds of 5 ms) without failing; the caller's own check then
    // reports the missing start.
    for (int i = 0; i < 2000 && pulses.starts().size() < n; ++i) std::this_thread::sleep_for(5ms);
  }
};

TEST_F(PsycheHosts, StartsOnlinePsycheAgentsAndStopsThemWithoutDoubling) {
  // Only "on" meets every condition. The others each miss one: an adapter that is not registered,
  // one without psyche_init, an offline status, and a state other than live_agent.
  perch("on", "online", "p");
  perch("unknown", "online", "missing");
  perch("nopsyche", "online", "q");
  perch("away", "offline", "p");
  perch("ready", "online", "p", "ready_agent");
  write_file(dir.path() / "off" / "on-signoff.md", "stale");

  PsycheHostTable table;
  // Lets every pulse end before the table joins them, even when a check fails.
  struct Release {
    FakePulses& p;
    // Locals are destroyed in reverse order, so this runs before the table's destructor, whose
    // join would otherwise never return.
    ~Release() { p.release(); }
  } release{pulses};
  ::testing::internal::CaptureStderr();
  pass(table);
  const std::string err = ::testing::internal::GetCapturedStderr();
  wait_for_starts(1);
  EXPECT_EQ(pulses.starts(), (std::vector<std::string>{"on"}));
  // Read without the lock: the one pulse fills this list in the same locked block as `started`,
  // whose entry has just been seen.
  EXPECT_EQ(pulses.sessions, (std::vector<std::string>{"sid-on"}));
  EXPECT_EQ(table.ids(), (std::vector<std::string>{"on"}));
  EXPECT_EQ(store::read_info_json(store::perch_dir("unknown"))->host_error,
            "adapter 'missing' is not a registered/active adapter on this node \u2014 register it (kyt adapter add)");
  EXPECT_FALSE(fs::exists(dir.path() / "off" / "on-signoff.md")) << err;

  // A second pass starts nothing more.
  pass(table);
  EXPECT_EQ(table.ids(), (std::vector<std::string>{"on"}));

  // Offline: the pulse is told to stop. Online again while its last turn
  // still runs: no second thread beside it.
  perch("on", "offline", "p");
  pass(table);
  // The thread is still held open here; running() turns false as soon as the stop flag is set.
  EXPECT_FALSE(table.running("on"));
  perch("on", "online", "p");
  pass(table);
  pass(table);
  EXPECT_EQ(pulses.starts().size(), 1u);

  // Once that thread has ended, the next pass starts a new pulse.
  pulses.release();
  // Passes are repeated because the old thread needs a moment to end; the first pass that can reap
  // it also starts the second pulse.
  for (int i = 0; i < 2000 && pulses.starts().size() < 2; ++i) {
    pass(table);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pulses.starts(), (std::vector<std::string>{"on", "on"}));

  // A perch that is gone stops its pulse; an unreadable info.json keeps it.
  write_file(store::perch_dir("on") / "info.json", "{broken");
  pass(table);
  EXPECT_TRUE(table.running("on"));
  fs::remove_all(store::perch_dir("on"));
  pass(table);
  EXPECT_FALSE(table.running("on"));
}

}  // namespace
}  // namespace kyt::brain
