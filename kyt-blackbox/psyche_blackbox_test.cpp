// A live agent's psyche as a running daemon drives it: drops into the
// context store, a marker-gated psyche run, its notification and the echo
// drop that the next pulse takes in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kyt-platform/process_facts.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// The manifest calls this script by its full path, so `$0` leads back to the roles folder, where
// its input and its first argument are left for the test to read. The event is printed on failing
// turns too: only after it does a file named `fail` beside the script turn the run into exit code
// 4 with "broken" on stderr.
constexpr std::string_view kResume = R"(d=$(dirname "$0")
cat > "$d/stdin"
echo "$1" > "$d/psyche-id"
echo '<EVENT type="notify">psyche says hi</EVENT>'
if [ -f "$d/fail" ]; then echo broken >&2; exit 4; fi
)";
// Reads its input to the end before answering, so whoever writes to it does not meet a closed
// pipe. The test expects only the text inside the tags to reach the context file.
constexpr std::string_view kEcho = R"(cat > /dev/null
echo "<live-context>echo of the work</live-context>"
)";

// SetUp registers the adapter and writes the daemon's settings and the agent's perch before it
// starts the daemon, so the daemon finds a live agent from its first look. After that a test
// steers it through files alone: drops, the marker in the perch and the `fail` file.
class PsycheDaemon : public testing::KytTest {
 protected:
  testing::TempDir work;
  fs::path roles() const { return work.path() / "roles"; }
  fs::path drops() const { return work.path() / "drops"; }
  fs::path perch() const { return kyt.kyt_home() / "ulkery" / "ag"; }
  // Both the harness's drop and the echo end up here, each seen by the test as the newest last
  // line.
  fs::path live_context() const { return kyt.kyt_home() / "tracked" / "agents" / "ag" / "live-context.md"; }

  void SetUp() override {
    work.write("roles/resume.sh", kResume);
    work.write("roles/echo.sh", kEcho);
    work.write("proj/.keep", "");
    // `{session_id}` is what the resume script gets as `$1`. The init command is plain `true`, so
    // it succeeds without leaving a trace in the roles folder.
    const fs::path manifest = work.write(
        "adapter/manifest.toml",
        "[adapter]\nname = \"bb\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n[session]\ncommune_dir = \"" +
            drops().string() + "\"\n[session.psyche_init]\ncommand = \"true\"\n[session.psyche_resume]\ncommand = \"sh " +
            (roles() / "resume.sh").string() + " {session_id}\"\n[session.echo_commune]\ncommand = \"sh " +
            (roles() / "echo.sh").string() + "\"\n");
    auto added = kyt.run({"adapter", "add", manifest.parent_path().string()});
    ASSERT_TRUE(added.exited_with(0)) << added.describe();
    fs::create_directories(kyt.kyt_home());
    // With a pulse every 300 ms, the waits in the test span many pulses.
    std::ofstream(kyt.kyt_home() / "daemon.json") << R"({"pulse_period_ms":300,"protection_window_ms":0})";
    fs::create_directories(perch());
    // The `adapter` value has to equal the name in the manifest above, as that is the link from
    // this agent to the scripts.
    std::ofstream(perch() / "info.json")
        << R"({"id":"ag","started":"1","pid":0,"session_id":"live-sid","state":"live_agent","status":"online",)"
        << R"("adapter":"bb","cwd":")" << (work.path() / "proj").string() << R"("})";
    // The budget of 2 fixes both the two rounds of the failure loop and the "1/2" in the expected
    // log line.
    auto r = kyt.run({"daemon", "start"}, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"KYT_PSYCHE_TURN_STRIKE_BUDGET", "2"}});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  void TearDown() override {
    (void)kyt.run({"daemon", "stop", "--force"});
    const std::string pid_text = testing::read_file(kyt.kyt_home() / "daemon.pid");
    // std::stoul throws on an empty text, so a daemon that left no pid file is passed over.
    if (!pid_text.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid_text)));
  }
  std::string log() const { return testing::read_file(kyt.kyt_home() / "logs" / "daemon.stderr.log"); }
};

TEST_F(PsycheDaemon, DropMarkerPsycheRunAndEchoDrop) {
  work.write("drops/ag-commune.md", "<live-context>from the harness</live-context>");
  ASSERT_TRUE(eventually([&] { return !fs::exists(drops() / "ag-commune.md"); })) << log();
  EXPECT_TRUE(eventually([&] { return testing::read_file(live_context()).ends_with("\nfrom the harness"); }))
      << testing::read_file(live_context());
  // The drop has been taken in by now, so the daemon is at work, and still no psyche has run:
  // without the marker the script must not have left its input file.
  EXPECT_FALSE(fs::exists(roles() / "stdin"));

  std::ofstream(perch() / ".more-done").flush();
  // This wait has to come before the reads below, which do not wait themselves: they rely on the
  // resume script having written its files by the time the echo shows up.
  ASSERT_TRUE(eventually([&] { return testing::read_file(live_context()).ends_with("\necho of the work"); }))
      << log();
  EXPECT_EQ(testing::read_file(roles() / "stdin"), "<pulse/>\n");
  const std::string id = testing::read_file(roles() / "psyche-id");
  // The script's `echo` ends the id with a line feed, which is cut off here: "abc\n" is compared
  // as "abc".
  EXPECT_EQ(testing::read_file(perch() / "nested" / "ag-psyche" / "psyche-custody.json"),
            R"({"session_id":")" + id.substr(0, id.size() - 1) + R"("})");

  // Two failed turns spend the budget of 2.
  work.write("roles/fail", "");
  for (int i = 0; i < 2; ++i) {
    std::ofstream(perch() / ".more-done").flush();
    // The next marker is written only once this one is gone; otherwise two rounds could be taken
    // as a single turn and the budget would not be spent.
    ASSERT_TRUE(eventually([&] { return !fs::exists(perch() / ".more-done"); }));
    // A vanished marker does not say that the turn is over, so the turn gets a little time before
    // the next one is asked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(eventually([&] {
    return testing::read_file(perch() / "info.json").find("psyche per-event turn failed 2x consecutively: turn: "
                                                         "psyche turn exited with code 4: broken") != std::string::npos;
  })) << testing::read_file(perch() / "info.json") << log();
  // Needs no wait: the perch already tells of the second failure, and this line belongs to the
  // first.
  EXPECT_NE(log().find("PSYCHE_TURN_FAIL:ag (strike 1/2): turn: psyche turn exited with code 4: broken"),
            std::string::npos);
}

}  // namespace
}  // namespace kyt
