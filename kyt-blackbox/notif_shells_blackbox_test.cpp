// The real `kyt`: a subnet notification surfaced to a live local perch runs
// the notif role of the shell adapter its shells use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kyt-platform/process_facts.h"
#include "kyt-store/shell_info_store.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;

using kyt::testing::read_file;

// Whether a live process names `script` on its command line.
bool runs(const fs::path& script) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmd = platform::process_command_line(static_cast<platform::Pid>(std::stoul(name)));
    if (cmd && cmd->find(script.string()) != std::string::npos) return true;
  }
  return false;
}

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

  // Every role was started (its program running the script) before the
  // command ended; once none runs the script any more, all have written.
  ASSERT_TRUE(kyt::testing::eventually([&] { return !read_file(calls).empty() && !runs(script); }));
  const std::string node = id.substr(0, id.find(':'));
  // One role per adapter, however many shells use it.
  EXPECT_EQ(read_file(calls), fmt::format("{}|scout@{}|lab|deploy done; $(touch pwned)|\n", id, node));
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
