// Links placed where kyt keeps a folder or a record of its data home, each
// leading to a folder outside it: every command that meets one names it in
// one line, writes nothing where it leads, and leaves no process behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sudo_as_user_test_support.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;

// The pids of the processes whose environment names `home` as KYT_HOME.
std::vector<std::string> processes_of(const fs::path& home) {
  const std::string wanted = "KYT_HOME=" + home.string();
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');) {
      if (entry == wanted) out.push_back(it->path().filename().string());
    }
  }
  return out;
}

class LinkedFolders : public testing::KytTest {
 protected:
  void SetUp() override {
    const fs::path dir =
        src.write("box/manifest.toml",
                  "[adapter]\nname = \"box\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
                  "[shell]\nspawn = 'sh -c \"sleep 300\" {link_token}'\n")
            .parent_path();
    const auto added = kyt.run({"adapter", "add", dir.string()});
    ASSERT_TRUE(added.exited_with(0)) << added.describe();
    const auto ready = kyt.run({"ready", "nb1", "--once"});
    ASSERT_TRUE(ready.exited_with(0)) << ready.describe();
  }
  void TearDown() override { (void)kyt.run({"daemon", "stop", "--force"}); }

  fs::path home() const { return kyt.kyt_home(); }
  // A link at `relative` (its folder made, what an earlier row left there
  // removed) to a fresh folder outside the data home, which holds `files`,
  // or with `record` to a name in it; the outside folder.
  fs::path plant(const fs::path& relative, const std::vector<std::pair<std::string, std::string>>& files = {},
               bool record = false) {
    const fs::path outside = elsewhere.path() / ("o" + std::to_string(++planted));
    fs::create_directories(outside);
    for (const auto& [name, text] : files) std::ofstream(outside / name) << text;
    fs::create_directories((home() / relative).parent_path());
    fs::remove_all(home() / relative);  // left by an earlier row
    // A record's link leads to a name in the outside folder that is not there.
    if (record) fs::create_symlink(outside / "record", home() / relative);
    else fs::create_directory_symlink(outside, home() / relative);
    return outside;
  }
  std::string link_line(const fs::path& relative) const {
    return (home() / relative).string() + " is a link; kyt does not follow links inside its data home";
  }

  testing::TempDir src;
  testing::TempDir elsewhere;
  int planted = 0;
};

TEST_F(LinkedFolders, EachCommandNamesTheLinkAndWritesNothingWhereItLeads) {
  const std::string record = R"({"id":"lnk","started":"1","pid":0,"session_id":"s1","state":"ready_agent"})";
  struct Row {
    std::string what;
    fs::path link;  // under the data home
    std::vector<std::pair<std::string, std::string>> outside_files;
    std::vector<std::string> args;
    std::optional<std::string> in;
    int exit_code;
    std::string err;  // "{link}" stands for the link's line
    bool err_is_prefix = false;
    bool record = false;  // the link is at a record's name
  };
  const std::vector<Row> rows = {
      {"ready: a perch that is a link", "ulkery/lnk", {}, {"ready", "lnk", "--once"}, std::nullopt, 1,
       "READY_FAIL:lnk: Failed to create perch dir: create folder " + (home() / "ulkery/lnk").string() +
           ": {link}\n"},
      {"send: a perch that is a link", "ulkery/lnk", {{"info.json", record}}, {"send", "lnk"}, "hello", 1,
       "SPOOL_FAIL:lnk: message not stored: {link}\n"},
      {"endpoint list: a perch that is a link", "ulkery/lnk", {{"info.json", record}}, {"endpoint", "list"},
       std::nullopt, 0, "{link}\n"},
      {"endpoint purge: a perch that is a link", "ulkery/lnk", {{"info.json", record}},
       {"endpoint", "purge", "lnk", "--yes"}, std::nullopt, 1, "PURGE_FAIL:lnk: {link}\n"},
      {"ready: a worker's nested folder that is a link", "ulkery/nb1/nested", {},
       {"ready", "nb1-w1", "--once"}, std::nullopt, 1,
       "READY_FAIL:nb1-w1: Failed to create perch dir: create folder " +
           (home() / "ulkery/nb1/nested/nb1-w1").string() + ": {link}\n"},
      {"shell spawn: a link at the next free slot", "ulkery/scout/shells/box-0", {},
       {"shell", "spawn", "box", "--owner", "scout"}, std::nullopt, 0, "SHELL_SPAWNED:box-1 owner=scout pid=", true},
      {"shell list: a link at a slot", "ulkery/scout/shells/box-0", {}, {"shell", "list", "--owner", "scout"},
       std::nullopt, 0, "{link}\n"},
      {"shell spawn: an owner that is a link", "ulkery/scout", {}, {"shell", "spawn", "box", "--owner", "scout"},
       std::nullopt, 1,
       "SHELL_SPAWN_FAIL: io: create folder " + (home() / "ulkery/scout/shells").string() + ": {link}\n"},
      {"send: a spool database that is a link", "ulkery/nb1/spool.db", {}, {"send", "nb1"}, "hello", 1,
       "SPOOL_FAIL:nb1: message not stored: {link}\n", false, true},
      // Last: the perch tree's own folder goes.
      {"ready: the perch tree that is a link", "ulkery", {}, {"ready", "nb2", "--once"}, std::nullopt, 1,
       "READY_FAIL:nb2: Failed to create perch dir: create folder " + (home() / "ulkery/nb2").string() +
           ": {link}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path outside = plant(row.link, row.outside_files, row.record);
    const std::string before = cli::sudo_test::snapshot(outside);
    const auto r = kyt.run(row.args, {}, row.in);
    EXPECT_TRUE(r.exited_with(row.exit_code)) << r.describe();
    std::string want = row.err;
    if (const auto at = want.find("{link}"); at != std::string::npos) want.replace(at, 6, link_line(row.link));
    if (row.err_is_prefix) {
      EXPECT_TRUE(r.err.starts_with(want)) << r.describe();
    } else {
      EXPECT_EQ(r.err, want) << r.describe();
    }
    EXPECT_EQ(cli::sudo_test::snapshot(outside), before) << "written where the link leads";
    EXPECT_TRUE(fs::is_symlink(home() / row.link)) << "the link itself is kept";
    EXPECT_FALSE(fs::exists(outside / "record")) << "made where the link leads";
    // What a row started ends with it: a spawned shell is torn down, and
    // then the daemon stops, leaving nothing of this data home running.
    if (row.err_is_prefix) {
      const auto down = kyt.run({"shell", "teardown", "box-1", "--owner", "scout"});
      EXPECT_TRUE(down.exited_with(0)) << down.describe();
    }
    (void)kyt.run({"daemon", "stop", "--force"});
    EXPECT_EQ(processes_of(home()), std::vector<std::string>{}) << "a process of the data home is left";
    fs::remove(home() / row.link);
  }
}

}  // namespace
}  // namespace kyt
