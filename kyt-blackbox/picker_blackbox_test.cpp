// The endpoint picker on a real terminal: the kyt binary run in tmux over a
// private data home, driven by keys and read back with capture-pane.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kyt-blackbox/tmux_test_support.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-proto/node_key.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::TmuxSession;

using kyt::testing::read_file;

class Picker : public kyt::testing::KytTest {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    for (const char* id : {"alpha", "beta"}) {
      auto r = kyt.run({"ready", id, "--once"});
      ASSERT_TRUE(r.exited_with(0)) << r.describe();
    }
  }
  fs::path work() const { return kyt.root() / "work"; }
  // The environment of the picker's shell.
  std::vector<std::string> env() const {
    auto overrides = kyt.overrides();
    overrides["COMPUTERNAME"] = "box";
    overrides["GIT_CEILING_DIRECTORIES"] = kyt.root().string();
    return kyt::testing::apply_env(kyt::testing::clean_env(), overrides);
  }
  // Runs `kyt <args>` in the work folder, then prints its exit code and
  // whether the terminal is back in canonical mode with echo.
  std::string command(const std::string& args = "") const {
    return "cd '" + work().string() + "' && '" + kyt::testing::kyt_binary().string() + "' " + args +
           "; echo \"rc=$?\"; stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e echo | tr '\\n' ' '; echo; "
           "sleep 600";
  }
};

TEST_F(Picker, ListTabsFilterAndCtrlCRestoresTheTerminal) {
  TmuxSession t(command(), env());
  ASSERT_TRUE(t.wait_for("Available endpoints:")) << t.screen();
  EXPECT_EQ(t.format("#{pane_title}"), "KYT Endpoint Picker");
  EXPECT_EQ(t.format("#{alternate_on}"), "1");
  // The Project tab of the work folder holds neither perch.
  EXPECT_NE(t.screen().find("no endpoints \u2014 press n to create"), std::string::npos) << t.screen();

  t.keys({"Right"});
  ASSERT_TRUE(t.wait_for("\u276F \u25A2 alpha")) << t.screen();
  const std::string here = t.screen();
  EXPECT_NE(here.find("[ work/ | local (here) | Subnets ]"), std::string::npos) << here;  // no node key yet
  EXPECT_NE(here.find("\u2502local"), std::string::npos) << here;
  EXPECT_NE(here.find("\u2502  \u25A2 beta"), std::string::npos) << here;
  EXPECT_NE(here.find("status: OFFLINE"), std::string::npos) << here;
  EXPECT_NE(here.find("\u00B7 n new \u00B7 x purge"), std::string::npos) << here;
  // Under the list, what its squares stand for.
  EXPECT_NE(here.find("\u25A0 UNBOUND, ONLINE, ONLINE + CONTROLLED, SUSPENDED \u00B7 \u25A2 OFFLINE, ONLINE - "
                      "HARNESS ONLY (no control)"),
            std::string::npos)
      << here;

  t.keys({"/"});
  t.keys({"bt"}, true);
  ASSERT_TRUE(t.wait_for("/bt_")) << t.screen();
  EXPECT_NE(t.screen().find("\u276F \u25A2 beta"), std::string::npos) << t.screen();
  EXPECT_EQ(t.screen().find("alpha"), std::string::npos) << t.screen();

  t.keys({"C-c"});
  ASSERT_TRUE(t.wait_for("rc=0")) << t.screen();
  // The shell prints the terminal's modes a moment after the exit code.
  EXPECT_TRUE(t.wait_for("icanon echo")) << t.screen();
  EXPECT_EQ(t.format("#{alternate_on}"), "0");
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
}

// A local endpoint's description is shown without the controls it carried:
// a right-to-left override would turn the rest of its line around.
TEST_F(Picker, ALocalDescriptionLosesItsTerminalControls) {
  auto set = kyt.run({"endpoint", "description", "set", "--id", "alpha", "loc \x1b[2J\x07 \u202erev"});
  ASSERT_TRUE(set.exited_with(0)) << set.describe();
  TmuxSession t(command(), env());
  ASSERT_TRUE(t.wait_for("Available endpoints:")) << t.screen();
  t.keys({"Right"});
  ASSERT_TRUE(t.wait_for("\u276F \u25A2 alpha")) << t.screen();
  ASSERT_TRUE(t.wait_for("loc [2J rev")) << t.screen();
  EXPECT_EQ(t.screen().find("\u202e"), std::string::npos) << t.screen();
  t.keys({"C-c"});
  EXPECT_TRUE(t.wait_for("rc=0")) << t.screen();
}

TEST_F(Picker, ShortcutAndPurgeInsideTheFullScreen) {
  TmuxSession t(command(), env());
  ASSERT_TRUE(t.wait_for("Available endpoints:")) << t.screen();
  t.keys({"Right", "Enter"});
  ASSERT_TRUE(t.wait_for("Confirm selection")) << t.screen();
  const std::string actions = t.screen();
  EXPECT_NE(actions.find("\u276F Start now"), std::string::npos) << actions;
  EXPECT_NE(actions.find("\u00B7 h headless \u00B7 s shortcut"), std::string::npos) << actions;
  EXPECT_NE(actions.find("Set shortcut here --> " + work().string() + "/kyt-alpha.sh"), std::string::npos)
      << actions;

  t.keys({"s"});
  const fs::path script = work() / "kyt-alpha.sh";
  ASSERT_TRUE(t.wait_for("\u2713 shortcut written: " + script.string())) << t.screen();
  EXPECT_EQ(read_file(script),
            "#!/bin/sh\n"
            "# kyt-generated endpoint shortcut \u2014 safe to regenerate (do not remove this line)\n"
            "# kyt-alpha: launch the `alpha` endpoint with the baked selection.\n"
            "#   run from the project dir:  ./kyt-alpha.sh\n"
            "kyt endpoint run --id alpha --create \"$@\"\n");

  // An Esc and a key sent together read as Alt and the key: one at a time.
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_for("Available endpoints:")) << t.screen();
  t.keys({"x"});
  ASSERT_TRUE(t.wait_for("Purge endpoint")) << t.screen();
  EXPECT_NE(t.screen().find("This removes EVERY node-local record for 'alpha'"), std::string::npos);
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for("PURGED:alpha")) << t.screen();
  const std::string after = t.screen();
  EXPECT_NE(after.find("\u276F \u25A2 beta"), std::string::npos) << after;
  EXPECT_EQ(after.find("alpha"), after.find("PURGED:alpha") + 7) << after;  // no other trace on screen
  EXPECT_FALSE(fs::exists(kyt.kyt_home() / "ulkery" / "alpha"));
  t.keys({"Escape"});  // List -> Start -> out
  ASSERT_TRUE(t.wait_for("What kind of endpoint?")) << t.screen();
  t.keys({"Escape"});
  ASSERT_TRUE(t.wait_for("rc=0")) << t.screen();
}

TEST_F(Picker, LaunchesRunAndAttachAfterLeavingTheFullScreen) {
  {
    TmuxSession t(command(), env());
    ASSERT_TRUE(t.wait_for("Available endpoints:")) << t.screen();
    t.keys({"Right", "Enter", "h"});  // start alpha headless: the run checks its adapter first
    ASSERT_TRUE(t.wait_for("rc=1")) << t.screen();
    const std::string s = t.screen();
    EXPECT_NE(s.find("ENDPOINT_RUN_ADAPTER_UNREGISTERED:(unknown adapter):"), std::string::npos) << s;
    EXPECT_EQ(t.format("#{alternate_on}"), "0");
  }
  {
    // With --id only and no recorded adapter, `endpoint run` opens the picker on NewAdapter.
    TmuxSession t(command("endpoint run --id fresh"), env());
    ASSERT_TRUE(t.wait_for("Choose your harness adapter for this endpoint:")) << t.screen();
    EXPECT_NE(t.screen().find("(no harness adapters registered \u2014 `kyt adapter list`)"), std::string::npos);
    t.keys({"Escape"});
    ASSERT_TRUE(t.wait_for("What kind of endpoint?")) << t.screen();
    t.keys({"Escape"});
    ASSERT_TRUE(t.wait_for("rc=0")) << t.screen();
  }
}

// Another machine lists `rev`: choosing that id for a new endpoint (here
// handed in by `endpoint run --id`, as "Instantiate locally" fills it in)
// warns that it is taken there. Removed from the subnet, with no label of
// its own in any snapshot, the node heads its tab with its host name.
TEST_F(Picker, AnIdTakenOnAnotherMachineIsWarnedOfAndTheNodeHeadsWithItsLabel) {
  kyt::testing::TempDir src{"kyt-picker-adapter-"};
  src.write("echoer/manifest.toml",
            "[adapter]\nname = \"echoer\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_kyt_core_version = "
            "\"0.1\"\n\n[session.self]\ncommand = \"sh -c 'sleep 60' {id}\"\n");
  auto added = kyt.run({"adapter", "add", (src.path() / "echoer").string()});
  ASSERT_TRUE(added.exited_with(0)) << added.describe();
  const fs::path identity = kyt.kyt_home() / "identity";
  store::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("lab"));
  ASSERT_TRUE(subnets.save_to(identity / "subnet.json"));
  const std::string other(64, 'a');
  proto::SubnetRegistry lab;
  proto::Instance rev;
  rev.node = other;
  rev.status = proto::InstanceStatus::Active;
  rev.epoch = 1;
  lab.by_id["rev"] = {rev};
  lab.node_labels[other] = {"anvil", 1};
  fs::create_directories(identity / "registry");
  std::ofstream(identity / "registry" / "lab.json") << proto::subnet_registry_text(lab);

  {
    TmuxSession t(command("endpoint run --id rev"), env());
    ASSERT_TRUE(t.wait_for("Choose your harness adapter for this endpoint:")) << t.screen();
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for("New echoer endpoint")) << t.screen();
    EXPECT_TRUE(t.wait_for("! 'rev' is taken on anvil (aaaaaaaa\u2026)")) << t.screen();
    EXPECT_NE(t.screen().find("ids are unique across a subnet: this one would not be listed there"),
              std::string::npos)
        << t.screen();
    t.keys({"BSpace", "BSpace", "BSpace"});
    t.keys({"own"}, true);
    ASSERT_TRUE(t.wait_for("id: own_")) << t.screen();
    EXPECT_EQ(t.screen().find("is taken on"), std::string::npos) << t.screen();
    t.keys({"C-c"});
    ASSERT_TRUE(t.wait_for("rc=")) << t.screen();
  }

  (void)kyt.run({"subnet", "status"});  // mints the node key
  auto key = store::read_node_key_from(identity / "node.key");
  ASSERT_TRUE(key);
  ASSERT_TRUE(store::RosterStore::update_at(identity / "roster.json", [&](store::RosterStore& r) {
    r.add_tombstone("lab", proto::key_to_hex(key->verifying_key().bytes()), "1");
    return true;
  }));
  TmuxSession t(command(), env());
  ASSERT_TRUE(t.wait_for("Available endpoints:")) << t.screen();
  EXPECT_TRUE(t.wait_for("| box (here) |")) << t.screen();
  t.keys({"C-c"});
  EXPECT_TRUE(t.wait_for("rc=0")) << t.screen();
}

TEST_F(Picker, HelpWhenStandardOutputIsAPipe) {
  TmuxSession t(command("| head -3"), env());
  ASSERT_TRUE(t.wait_for("rc=0")) << t.screen();
  EXPECT_EQ(t.screen().find("Available endpoints:"), std::string::npos);
  EXPECT_EQ(t.format("#{pane_title}").find("KYT"), std::string::npos);
}

}  // namespace
}  // namespace kyt::cli
