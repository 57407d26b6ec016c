// `kyt endpoint digest` on the real binary against a running daemon's
// digest hub: snapshots, the --after cursor, --last, --json, --follow, and
// the refusals made before the daemon is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-platform/process_facts.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;

// Five blank lines first: the records' sequence numbers (their line
// indexes) start at 5. Turn one: input 5, agent 6, tools 7; turn two is
// still in progress.
constexpr const char* kLog =
    "\n\n\n\n\n"
    R"({"role":"input","text":"q1","ts":"t1"})" "\n"
    R"({"role":"agent","text":"a1","ts":"t2"})" "\n"
    R"({"role":"tool","tool":{"name":"Read","arg":"x"},"ts":"t3"})" "\n"
    R"({"role":"input","text":"q2","ts":"t4"})" "\n"
    R"({"role":"agent","text":"a2","ts":"t5"})" "\n";
constexpr const char* kWhole = "\u00bb q1\n  a1\n  used: Read(x)\n\u00bb q2\n  a2\n";

TEST(EndpointDigestRefusals, QualifiedOrInvalidIdsNeverReachTheDaemon) {
  testing::KytEnv kyt;
  // The buffer is this machine's: an address is refused as for the other
  // local verbs, and a node part naming no machine is said so.
  const std::vector<std::pair<std::string, std::string>> addresses = {
      {"scout@laptop",
       "UNKNOWN_NODE:scout@laptop \u2014 unknown node 'laptop': no machine of this node's subnets has that label or "
       "node id prefix (`kyt subnet status --nodes` lists them)\n"},
      {"home:scout",
       "LOCAL_ONLY:home:scout \u2014 digest acts on this machine's endpoints only; run `kyt endpoint digest scout` on "
       "the machine that hosts it\n"},
  };
  for (const auto& [id, said] : addresses) {
    auto r = kyt.run({"endpoint", "digest", id});
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, said);
  }
  auto bad = kyt.run({"endpoint", "digest", "../scout"});
  EXPECT_TRUE(bad.exited_with(2));
  EXPECT_EQ(bad.err.rfind("ERROR: invalid id: ", 0), 0u) << bad.err;
  // An id this machine has nothing of is no missing buffer.
  auto nowhere = kyt.run({"endpoint", "digest", "nx"});
  EXPECT_TRUE(nowhere.exited_with(1)) << nowhere.describe();
  EXPECT_EQ(nowhere.err, "DIGEST_FAIL:nx: no endpoint nx exists on this node, and no other machine lists it\n");
  EXPECT_FALSE(fs::exists(kyt.kyt_home() / "daemon.pid"));
}

class EndpointDigest : public testing::KytTest {
 protected:
  void SetUp() override {
    auto r = kyt.run({"daemon", "start"}, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    const fs::path perch = kyt.kyt_home() / "ulkery" / "scout";
    fs::create_directories(perch);
    std::ofstream(perch / "digest.log") << kLog;
  }
  void TearDown() override {
    (void)kyt.run({"daemon", "stop", "--force"});
    const std::string pid_text = testing::read_file(kyt.kyt_home() / "daemon.pid");
    if (!pid_text.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid_text)));
  }
  testing::ProcessResult digest(const std::vector<std::string>& args, bool json = false) {
    std::vector<std::string> argv;
    if (json) argv.push_back("--json");
    argv.insert(argv.end(), {"endpoint", "digest", "scout"});
    argv.insert(argv.end(), args.begin(), args.end());
    return kyt.run(argv);
  }
};

TEST_F(EndpointDigest, SnapshotsAndTheAfterCursor) {
  auto whole = digest({});
  EXPECT_TRUE(whole.exited_with(0)) << whole.describe();
  EXPECT_EQ(whole.out, kWhole);
  EXPECT_EQ(whole.err, "DIGEST:scout version=1\n");

  struct Case {
    std::string after;
    std::string out;
    std::string err;
  };
  const std::string predates =
      "DIGEST_AFTER_PREDATES_WINDOW:scout \u2014 cursor predates the window; full window returned\n";
  const Case cases[] = {
      {"0", kWhole, predates + "DIGEST:scout version=1\n"},
      {"5", kWhole, "DIGEST:scout version=1\n"},
      {"6", "\u00bb q1\n  used: Read(x)\n\u00bb q2\n  a2\n", "DIGEST:scout version=1\n"},
      {"7", "\u00bb q2\n  a2\n", "DIGEST:scout version=1\n"},
  };
  for (const Case& c : cases) {
    auto r = digest({"--after", c.after});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.out, c.out) << "--after " << c.after;
    EXPECT_EQ(r.err, c.err) << "--after " << c.after;
  }
  // JSON: the predates flag is a key of the object, not a line.
  auto json = digest({"--after", "0"}, true);
  EXPECT_TRUE(json.exited_with(0));
  EXPECT_EQ(json.err, "DIGEST:scout version=1\n");
  EXPECT_EQ(json.out.rfind("{\n  \"turns\": [\n", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("\n  ],\n  \"after_predates_window\": true\n}\n"), std::string::npos) << json.out;
  auto cut = digest({"--after", "7"}, true);
  EXPECT_EQ(cut.out, "{\n  \"turns\": [\n    {\n      \"input\": \"q2\",\n      \"entries\": [\n        {\n          "
                     "\"Agent\": {\n            \"text\": \"a2\",\n            \"ts\": \"t5\"\n          }\n        "
                     "}\n      ],\n      \"partial\": true\n    }\n  ]\n}\n");

  // A smaller window is a new projection (its version moves on).
  auto last = digest({"--last", "1"});
  EXPECT_EQ(last.out, "\u00bb q2\n  a2\n");
  EXPECT_EQ(last.err.rfind("DIGEST:scout version=", 0), 0u) << last.err;

  // An endpoint of this machine with nothing logged yet.
  fs::create_directories(kyt.kyt_home() / "ulkery" / "ghost");
  auto none = kyt.run({"endpoint", "digest", "ghost"});
  EXPECT_TRUE(none.exited_with(1));
  EXPECT_EQ(none.err, "NO_DIGEST:ghost has no activity buffer (no session-log source / no records yet?)\n");
}

// A hosted program's log may set the terminal's title or colours: the text
// view shows it without them, snapshot and followed alike; the JSON view
// keeps them escaped.
TEST_F(EndpointDigest, TextViewShowsTheLogWithoutItsTerminalControls) {
  const fs::path perch = kyt.kyt_home() / "ulkery" / "rogue";
  fs::create_directories(perch);
  std::ofstream(perch / "digest.log")
      << R"({"role":"agent","text":"a\u001b]0;TITLE\u0007\u001b[31mred\u001b[0m \u202erev","ts":"t1"})" "\n";
  const std::string shown = "  a]0;TITLE[31mred[0m rev\n";
  auto text = kyt.run({"endpoint", "digest", "rogue"});
  EXPECT_TRUE(text.exited_with(0)) << text.describe();
  EXPECT_EQ(text.out, shown);
  auto json = kyt.run({"--json", "endpoint", "digest", "rogue"});
  EXPECT_NE(json.out.find(R"(a\u001b]0;TITLE\u0007\u001b[31mred)"), std::string::npos) << json.out;

  cli::test::BackgroundKyt follow(kyt, {"endpoint", "digest", "rogue", "--follow"}, kyt.root() / "follow");
  ASSERT_TRUE(follow.wait_out("rev\n")) << follow.out() << follow.err();
  ASSERT_TRUE(kyt.run({"daemon", "stop", "--force"}).exited_with(0));
  EXPECT_EQ(follow.wait(), 0) << follow.err();
  EXPECT_EQ(follow.out(), shown);
}

TEST_F(EndpointDigest, FollowPrintsChangesUntilTheDaemonGoes) {
  cli::test::BackgroundKyt follow(kyt, {"endpoint", "digest", "scout", "--follow", "--last", "1", "--after", "6"},
                                  kyt.root() / "follow");
  ASSERT_TRUE(follow.wait_out(kWhole)) << follow.out() << follow.err();
  auto stopped = kyt.run({"daemon", "stop", "--force"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  EXPECT_EQ(follow.wait(), 0) << follow.err();
  EXPECT_EQ(follow.err(), "");
}

TEST(EndpointDigestBanner, StartsTheDaemonItNeeds) {
  testing::KytEnv kyt;
  fs::create_directories(kyt.kyt_home() / "ulkery" / "scout");
  auto r = kyt.run({"endpoint", "digest", "scout"}, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"COMPUTERNAME", "desk"}});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_NE(r.err.find("kyt-core daemon is offline - coming online...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kyt-core daemon: online - desk ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kyt subnets joined\n" + std::string("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
                                                            "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500") +
                       "\n  (none)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("NO_DIGEST:scout has no activity buffer"), std::string::npos) << r.err;
  (void)kyt.run({"daemon", "stop", "--force"});
  const std::string pid_text = testing::read_file(kyt.kyt_home() / "daemon.pid");
  if (!pid_text.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid_text)));
}

}  // namespace
}  // namespace kyt
