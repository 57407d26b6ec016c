// `kyt endpoint run` bringing an endpoint up again after its program ended,
// under a real daemon: the endpoint reads as running its new program and
// `kyt rc` attaches to it, whether or not the daemon had already marked the
// end of the old one; a run that fails leaves the record as it found it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/spool.h"
#include "test-support/eventually.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first program of an endpoint ends half a second after it started;
// every later one writes what it reads to <data home>/got-<id>.
constexpr std::string_view kHost =
    "#!/bin/sh\n"
    "if [ -e \"$KYT_HOME/first-$1\" ]; then exec cat >\"$KYT_HOME/got-$1\"; fi\n"
    ": >\"$KYT_HOME/first-$1\"\n"
    "sleep 0.5\n";

class EndpointRerun : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override {
    start_daemon();
    if (!started_) return;
    auto r = testing::add_script_adapter(kyt, "again", std::string(kHost));
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  testing::ProcessResult run_endpoint(const std::string& id) {
    return kyt.run({"endpoint", "run", "--adapter", "again", "--id", id, "--start"});
  }
  std::string listed_status(const std::string& id) { return testing::listed_status(kyt, id); }
};

// Round by round: the endpoint is run again at once after its first program
// ended, or only once the daemon's sweep of ended sessions marked it
// offline. Either way it then reads as up (unbound: its program runs and
// has not bound) and piped input reaches the new program through `kyt rc`.
TEST_F(EndpointRerun, AnEndpointRunAgainAfterItsProgramEndedIsUpAndAttachable) {
  if (!started_) return;
  for (int round = 0; round < 4; ++round) {
    const std::string id = fmt::format("again{}", round);
    const bool after_sweep = round % 2 == 1;
    SCOPED_TRACE(id + (after_sweep ? " after the sweep" : " at once"));
    auto r = run_endpoint(id);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(kyt.kyt_home() / ("first-" + id)); }));
    ASSERT_TRUE(testing::eventually([&] { return !hosted(id); })) << "the first program did not end";
    if (after_sweep) {
      ASSERT_TRUE(testing::eventually([&] { return listed_status(id) == "OFFLINE"; }));
    }

    r = run_endpoint(id);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_NE(r.err.find(fmt::format("ENDPOINT_RUN_STARTED:{} ", id)), std::string::npos) << r.err;
    EXPECT_EQ(listed_status(id), "UNBOUND");
    r = kyt.run({"rc", id}, {}, "hello\n");
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_TRUE(r.out.ends_with(fmt::format("\r\n[detached — '{}' still running]\n", id))) << r.out;
    EXPECT_TRUE(testing::eventually(
        [&] { return testing::read_file(kyt.kyt_home() / ("got-" + id)).starts_with("hello"); }))
        << testing::read_file(kyt.kyt_home() / ("got-" + id));
    EXPECT_EQ(listed_status(id), "UNBOUND");
  }
}

// A run whose program cannot be started (its adapter's program is gone)
// fails and leaves the record of the ended endpoint exactly as it was: the
// status, pid and start its mark of the spawn replaced are put back.
TEST_F(EndpointRerun, AFailedRunOverAnEndedEndpointLeavesItsRecordAsItWas) {
  if (!started_) return;
  auto r = run_endpoint("gone");
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(kyt.kyt_home() / "first-gone"); }));
  ASSERT_TRUE(testing::eventually([&] { return !hosted("gone"); })) << "the first program did not end";
  // Once the sweep of ended sessions marked it, nothing else writes it.
  ASSERT_TRUE(testing::eventually([&] { return listed_status("gone") == "OFFLINE"; }));
  const auto before = [&] {
    const auto entered = kyt.enter();
    return store::read_info_json(store::perch_dir("gone"));
  }();
  ASSERT_TRUE(before);

  fs::remove(kyt.root() / "src" / "again" / "host.sh");
  r = run_endpoint("gone");
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_NE(r.err.find("ENDPOINT_RUN_FAIL:gone: "), std::string::npos) << r.err;
  const auto after = [&] {
    const auto entered = kyt.enter();
    return store::read_info_json(store::perch_dir("gone"));
  }();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, before->status);
  EXPECT_EQ(after->pid.number(), before->pid.number());
  EXPECT_EQ(after->started, before->started);
  EXPECT_EQ(listed_status("gone"), "OFFLINE");
}

// A run of a stopped endpoint that holds a queued message, whose program
// ends at once, fails and takes back only what it changed: the perch, its
// record and the queued message all stay, and the message is there for the
// endpoint's next listener.
TEST_F(EndpointRerun, AFailedRunOfAStoppedEndpointKeepsItsPerchAndItsQueuedMessage) {
  if (!started_) return;
  auto added = testing::add_script_adapter(kyt, "quick", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(added.exited_with(0)) << added.describe();
  testing::write_perch(kyt, "kept");
  auto sent = kyt.run({"send", "kept", "--from", "x1"}, {}, "keep me");
  ASSERT_TRUE(sent.exited_with(0)) << sent.describe();
  ASSERT_EQ(sent.err, "QUEUED:kept\n");

  auto r = kyt.run({"endpoint", "run", "--adapter", "quick", "--id", "kept", "--start"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_NE(r.err.find("ENDPOINT_RUN_FAIL:kept: the program"), std::string::npos) << r.err;
  const auto entered = kyt.enter();
  EXPECT_TRUE(fs::exists(store::perch_dir("kept") / "info.json"));
  EXPECT_EQ(store::Spool::pending_count(store::perch_dir("kept")), 1);
}

}  // namespace
}  // namespace kyt
