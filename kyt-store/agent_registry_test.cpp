#include "kyt-store/agent_registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kyt-store/time_texts.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

using testing::dead_pid;

class RegistryTest : public ::testing::Test {
 protected:
  testing::TempDir tmp{"kyt-registry-"};
  fs::path root = tmp / "ulkery";

  // A row written directly, as another process would have left it.
  void put_row(const std::string& id, std::int64_t pid, const std::string& started = "1") {
    auto db = open_registry(root);
    ASSERT_TRUE(db);
    auto s = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(s && s->bind(1, id) && s->bind(2, "127.0.0.1:1") && s->bind(3, pid) && s->bind(4, started));
    ASSERT_TRUE(s->run());
  }
};

TEST_F(RegistryTest, SchemaRegisterReplaceRemove) {
  ASSERT_TRUE(AgentRegistry::register_agent("scout", "127.0.0.1:4000", root));
  ASSERT_TRUE(AgentRegistry::register_agent("scout", "127.0.0.1:5000", root));
  EXPECT_EQ(AgentRegistry::address_row("scout", root), "127.0.0.1:5000");
  ASSERT_TRUE(AgentRegistry::register_agent("relay", "127.0.0.1:6000", root));
  EXPECT_EQ(AgentRegistry::addresses(root),
            (std::map<std::string, std::string>{{"relay", "127.0.0.1:6000"}, {"scout", "127.0.0.1:5000"}}));
  ASSERT_TRUE(AgentRegistry::remove("relay", root));
  EXPECT_EQ(AgentRegistry::pid_of("scout", root), static_cast<std::uint32_t>(::getpid()));
  auto db = open_registry(root);
  auto s = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'agents'");
  ASSERT_TRUE(s && *s->step());
  EXPECT_EQ(*s->column_text(0),
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
  auto n = db->prepare("SELECT COUNT(*), started FROM agents");
  ASSERT_TRUE(n && *n->step());
  EXPECT_EQ(*n->column_int(0), 1);
  const std::string started = *n->column_text(1);
  EXPECT_TRUE(!started.empty() && started != "0") << started;
  ASSERT_TRUE(AgentRegistry::remove("scout", root));
  ASSERT_TRUE(AgentRegistry::remove("scout", root));  // no row: still success
  EXPECT_EQ(AgentRegistry::address_row("scout", root), std::nullopt);
}

// A stale row is removed only as it was read: a listener that registered
// again under the id in the meantime keeps its row.
TEST_F(RegistryTest, RemoveUnchangedKeepsAReplacedRow) {
  put_row("scout", 4242);  // address 127.0.0.1:1
  ASSERT_TRUE(AgentRegistry::remove_unchanged("scout", "127.0.0.1:2", 4242, root));
  ASSERT_TRUE(AgentRegistry::remove_unchanged("scout", "127.0.0.1:1", 4243, root));
  EXPECT_EQ(AgentRegistry::address_row("scout", root), "127.0.0.1:1");
  ASSERT_TRUE(AgentRegistry::remove_unchanged("scout", "127.0.0.1:1", 4242, root));
  EXPECT_EQ(AgentRegistry::address_row("scout", root), std::nullopt);
  ASSERT_TRUE(AgentRegistry::remove_unchanged("scout", "127.0.0.1:1", 4242, root));  // no row
}

TEST_F(RegistryTest, LookupsGiveNoneOnFailure) {
  EXPECT_EQ(AgentRegistry::pid_of("ghost", root), std::nullopt);
  EXPECT_EQ(AgentRegistry::row_of("ghost", root), std::nullopt);
  EXPECT_TRUE(AgentRegistry::addresses(root).empty());
  // A look-up creates nothing: no folder, no database.
  EXPECT_FALSE(fs::exists(root));
  // A database without the table (as a registering process leaves it
  // between creating the file and the table) reads as no rows.
  fs::create_directories(root);
  ASSERT_TRUE(open_shared_db(root / ".registry"));
  EXPECT_EQ(AgentRegistry::row_of("ghost", root), std::nullopt);
  tmp.write("file", "x");
  EXPECT_EQ(AgentRegistry::address_row("a", tmp / "file"), std::nullopt);
  EXPECT_TRUE(AgentRegistry::addresses(tmp / "file").empty());
  EXPECT_EQ(AgentRegistry::pid_of("a", tmp / "file"), std::nullopt);
  put_row("big", 4294967296);
  EXPECT_EQ(AgentRegistry::pid_of("big", root), std::nullopt);
}

TEST_F(RegistryTest, SweepByPerchStatusElsePid) {
  const auto me = static_cast<std::int64_t>(::getpid());
  const std::string now = std::to_string(unix_seconds_now());
  tmp.write("ulkery/offline/info.json", R"({"status":"offline"})");
  tmp.write("ulkery/unbound/info.json", R"({"status":"unbound"})");
  tmp.write("ulkery/boss/nested/boss-w1/info.json", R"({"status":"online"})");
  tmp.write("ulkery/boss-w1/info.json", R"({"status":"offline"})");  // not the worker's perch
  put_row("offline", me, now);       // running, but the record says offline
  put_row("unbound", dead_pid());    // gone, but the record says unbound
  put_row("boss-w1", 0);             // read from boss/nested/boss-w1
  put_row("norecord0", 0);
  put_row("norecord-dead", dead_pid());
  put_row("norecord-live", me, now);
  put_row("reused", me, "1000");     // registered long before this process began
  EXPECT_EQ(AgentRegistry::address_of("norecord-live", root), "127.0.0.1:1");
  for (const char* gone : {"offline", "norecord0", "norecord-dead", "reused"})
    EXPECT_EQ(AgentRegistry::address_row(gone, root), std::nullopt) << gone;
  for (const char* kept : {"unbound", "boss-w1", "norecord-live"})
    EXPECT_EQ(AgentRegistry::address_row(kept, root), "127.0.0.1:1") << kept;
}

}  // namespace
}  // namespace kyt::store
