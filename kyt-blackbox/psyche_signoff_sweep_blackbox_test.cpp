// The daemon, taking up the psyche of an online live agent, removes the
// signoff drop an earlier run of the agent left in its project and says so
// in its log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-platform/process_facts.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;

// The test lays out the adapter, the project and the perch first and starts the daemon last, since
// the sweep is expected when the daemon takes up an agent that is already online.
class PsycheSignoffSweep : public testing::KytTest {
 protected:
  // Passed with each `kyt` call here, the stop in TearDown included, so that all of them run under
  // the same settings.
  const testing::EnvOverrides env_{{"KYT_FORCE_LAUNCH_RUNG", "injob"},
                                   {"KYT_DISABLE_IPV4", "1"},
                                   {"KYT_DISABLE_IPV6", "1"}};
  void TearDown() override {
    (void)kyt.run({"daemon", "stop", "--force"}, env_);
    const std::string pid = testing::read_file(kyt.kyt_home() / "daemon.pid");
    // Only a non-empty text is parsed, because std::stoul throws on an empty one.
    if (!pid.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid)));
  }
  std::string log() const { return testing::read_file(kyt.kyt_home() / "logs" / "daemon.stderr.log"); }

  testing::TempDir src_;
};

TEST_F(PsycheSignoffSweep, StaleSignoffDropInTheProjectIsRemovedWithALogLine) {
  // `signoff_dir` is relative, and the test expects it to be taken from the agent's working
  // folder: "drops" with the project as `cwd` gives project/drops.
  src_.write("sage/manifest.toml",
             "[adapter]\nname = \"sage\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.1\"\n\n"
             "[session]\nsignoff_dir = \"drops\"\n\n[session.self]\ncommand = \"sleep 60\"\n\n"
             "[session.psyche_init]\ncommand = \"true\"\n");
  auto added = kyt.run({"adapter", "add", (src_ / "sage").string()}, env_);
  ASSERT_TRUE(added.exited_with(0)) << added.describe();
  const fs::path project = src_ / "project";
  src_.write("project/drops/ag-signoff.md", "left from the last run");
  // Lies in the same folder under another agent's id, to show that the sweep goes by the id and
  // does not empty the folder.
  src_.write("project/drops/other-signoff.md", "another agent's");
  // The adapter name picks the manifest above and `cwd` the project, so both must match what was
  // written there.
  testing::write_perch(kyt, "ag", [&](store::InfoJson& i) {
    i.state = "live_agent";
    i.status = "online";
    i.adapter = "sage";
    i.cwd = project.string();
  });

  auto started = kyt.run({"daemon", "start"}, env_);
  ASSERT_TRUE(started.exited_with(0)) << started.describe();
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(project / "drops" / "ag-signoff.md"); })) << log();
  // Waited for on its own, since the file can be gone a moment before the log line is there to
  // read.
  EXPECT_TRUE(testing::eventually(
      [&] { return log().find("SIGNOFF_SWEEP:ag (removed stale sentinel)\n") != std::string::npos; }))
      << log();
  // Checked after the log has reported the sweep, so the file was left alone and not merely still
  // waiting its turn.
  EXPECT_TRUE(fs::exists(project / "drops" / "other-signoff.md"));
}

}  // namespace
}  // namespace kyt
