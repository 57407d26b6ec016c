// The real `kyt`: a subnet notification surfaced to a live local perch runs
// the notif role of the shell adapter its shells use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kyt-store/shell_info_store.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;

using kyt::testing::read_file;

class NotifShells : public kyt::testing::KytTest {
 protected:
  // Registers a shell adapter whose notif role is `command`.
  void add_shell_adapter(const std::string& name, const std::string& command) {
    const fs::path dir =
        src.write(name + "/manifest.toml",
                  fmt::format("[adapter]\nname = \"{}\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = "
                              "\"0\"\n[shell]\nspawn = \"sh\"\n[session.notif]\ncommand = \"{}\"\n",
                              name, command))
            .parent_path();
    auto r = kyt.run({"adapter", "add", dir.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }

  // A live perch "scout" in subnet lab with shells of `adapter`.
  void live_scout_with_shells(const std::string& adapter, int shells) {
    const fs::path home = kyt.kyt_home();
    fs::create_directories(home / "identity");
    std::ofstream(home / "identity" / "subnet.json") << R"({"subnets":[{"name":"lab",)"
                                                     << R"("seed_hex":"0000000000000000000000000000000000000000",)"
                                                     << R"("epoch":0,"created":"1"}]})";
    const fs::path perch = home / "ulkery" / "scout";
    fs::create_directories(perch);
    std::ofstream(perch / "info.json") << R"({"id":"scout","started":"100","pid":0,"session_id":"s",)"
                                       << R"("state":"ready_agent","status":"online","home_subnet":"lab"})";
    for (int i = 1; i <= shells; ++i) {
      ASSERT_TRUE(store::ShellInfo::write(perch / "shells" / fmt::format("sh-{}", i),
                                          store::new_shell_info("scout", adapter)));
    }
  }

  kyt::testing::TempDir src;
};

TEST_F(NotifShells, NotifyLaunchesTheShellAdaptersRoleOnceWithTheRowFilledIn) {
  const fs::path calls = src / "calls.txt";
  const fs::path script =
      src.write("notif.sh", fmt::format("printf '%s|' \"$@\" >> '{}'; echo >> '{}'\n", calls.string(), calls.string()));
  add_shell_adapter("viewer", fmt::format("/bin/sh {} {{notif_id}} {{notif_from}} {{notif_subnet}} {{notif_body}}",
                                          script.string()));
  live_scout_with_shells("viewer", 2);

  auto r = kyt.run({"subnet", "notify", "deploy done; $(touch pwned)", "--from", "scout"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_TRUE(r.out.starts_with("NOTIFIED:")) << r.out;
  const std::string id = r.out.substr(9, r.out.find(' ') - 9);
  EXPECT_EQ(r.err, "");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline && (text = read_file(calls)).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string node = id.substr(0, id.find(':'));
  EXPECT_EQ(text, fmt::format("{}|scout@{}|lab|deploy done; $(touch pwned)|\n", id, node));
  // One role per adapter, however many shells use it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  text = read_file(calls);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(NotifShells, AFailingLaunchIsReportedAndTheNotificationStillLands) {
  add_shell_adapter("broken", "/nonexistent/notif-viewer {notif_id}");
  live_scout_with_shells("broken", 1);
  auto r = kyt.run({"subnet", "notify", "hello", "--from", "scout"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_TRUE(r.out.starts_with("NOTIFIED:")) << r.out;
  const std::string id = r.out.substr(9, r.out.find(' ') - 9);
  EXPECT_TRUE(r.err.starts_with(fmt::format("NOTIF_SHELL_RENDER_DROP:{}:broken: failed to spawn session: ", id)))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace kyt::cli
