/*
 * Runs post_rollback_notices on files laid out under the fixture's environment and compares the
 * emitted lines and the stored rows with what is expected. Both failures are provoked by putting a
 * folder where a database file belongs. Each test prepares its files first, because post() reads
 * them when it is called.
 */
#include "kyt-daemon/rollback_notice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kyt-store/data_home_paths.h"
#include "kyt-store/notif_store.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;

class RollbackNotice : public kyt::testing::KytTest {
 protected:
  kyt::testing::ScopedEnv scope = kyt.enter();
  std::vector<std::string> lines;

  void post() {
    post_rollback_notices(7, 6, [this](std::string_view line) { lines.emplace_back(line); });
  }
};

TEST_F(RollbackNotice, EverySubnetGetsTheNoticeAndAFailureIsReportedPerSubnet) {
  fs::create_directories(store::identity_dir());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before post() reads it.
  std::ofstream(store::subnet_json_path())
      << R"({"subnets":[{"name":"lab","seed_hex":"0000000000000000000000000000000000000000","epoch":0,"created":"1"},)"
      << R"({"name":"home","seed_hex":"1111111111111111111111111111111111111111","epoch":0,"created":"1",)"
      << R"("hide_new_endpoints":true}]})";
  // The one live agent is shown lab's notice, but its spool cannot take it;
  // home hides it, so home's notice waits for a target.
  const fs::path perch = store::perch_dir("alpha");
  // A folder named like the spool database cannot be opened as one, which makes the delivery for
  // lab fail.
  fs::create_directories(perch / "spool.db");
  std::ofstream(perch / "info.json")
      << R"({"id":"alpha","started":"1","pid":0,"session_id":"s","state":"ready_agent","status":"online"})";

  post();
  // Stops the test when no line came, since the next check reads lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ROLLBACK_NOTIF_FAIL:lab:")) << lines[0];
  auto notifs = store::NotifStore::open();
  ASSERT_TRUE(notifs);
  // Lab is checked too: its notice is stored although the delivery failed.
  for (const char* subnet : {"lab", "home"}) {
    auto rows = notifs->list_for_subnet(subnet);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u) << subnet;
    EXPECT_EQ((*rows)[0].kind, "rollback");
    EXPECT_EQ((*rows)[0].from_id, "kyt-update");
    EXPECT_EQ((*rows)[0].body,
              "update v7 failed to come up \u2014 rolled back to v6, quarantined\nthe daemon is healthy on the "
              "previous version (auto-rollback)");
  }
}

TEST_F(RollbackNotice, UnavailableStoreDropsTheNotice) {
  fs::create_directories(store::notifs_db_path());
  post();
  EXPECT_EQ(lines, (std::vector<std::string>{"ROLLBACK_NOTIF_DROP: notif store unavailable"}));
}

}  // namespace
}  // namespace kyt::daemon
