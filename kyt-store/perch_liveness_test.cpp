/*
 * Exercises the questions asked of a perch folder: whether it is live, what pid and status its
 * info.json gives, and whether a named agent is alive. Each test writes records under a temporary
 * "ulkery" folder and hands the folder, or the root with an agent id, to the function under test.
 * This process's own pid stands for a running owner and dead_pid() for an ended one, so the
 * answers rest on real process state.
 */
#include "kyt-store/perch_liveness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

using testing::dead_pid;

class LivenessTest : public ::testing::Test {
 protected:
  testing::TempDir tmp{"kyt-live-"};
  const std::string self = std::to_string(::getpid());

  fs::path perch(const std::string& name, const std::string& info) {
    tmp.write("ulkery/" + name + "/info.json", info);
    return tmp / "ulkery" / name;
  }
};

TEST_F(LivenessTest, PerchIsLiveTable) {
  const std::string dead = std::to_string(dead_pid());
  struct Case {
    const char* what;
    std::optional<std::string> info;
    bool live;
  };
  // A status, when there is one, decides alone: "online" with pid 0 is live, "unbound" with this
  // running pid is not. Rows without a status fall to the pid. The "started" rows tell an owner
  // from a reused pid: 1000 lies before this process began, so the number has passed to a later
  // process and the perch is not live.
  const Case cases[] = {
      {"no info.json", std::nullopt, false},
      {"not JSON", "{oops", false},
      {"status unbound", R"({"status":"unbound","pid":)" + self + "}", false},
      {"status online", R"({"status":"online","pid":0})", true},
      {"status Online (case)", R"({"status":"Online"})", false},
      {"no status, pid 0", R"({"pid":0})", false},
      {"no status, no pid (damaged)", R"({"id":"x","state":"ready_agent","started":"1"})", false},
      {"no status, running pid", R"({"pid":)" + self + "}", true},
      {"no status, ended pid", R"({"pid":)" + dead + "}", false},
      {"pid 2^32 reads as 0", R"({"pid":4294967296})", false},
      {"text pid cannot be checked", R"({"pid":")" + dead + R"("})", true},
      {"running pid registered before it started", R"({"pid":)" + self + R"(,"started":"1000"})", false},
      {"running pid registered after it started", R"({"pid":)" + self + R"(,"started":"99999999999"})", true},
      {"non-object JSON", "[1,2]", false},
  };
  for (const Case& c : cases) {
    fs::path p = tmp / "ulkery" / "p";
    // Starting from an empty folder keeps the rows independent of their order; a row without info
    // would otherwise read its predecessor's record.
    fs::remove_all(p);
    fs::create_directories(p);
    if (c.info) perch("p", *c.info);
    EXPECT_EQ(perch_is_live(p), c.live) << c.what;
  }
}

TEST_F(LivenessTest, PidAndStatusReaders) {
  EXPECT_EQ(read_perch_pid(perch("a", R"({"pid":"123"})")), std::nullopt);
  // 2^32 is one past the widest pid and reads as 0, not nullopt. InfoJson::deserialize refuses the
  // same value, so this reader is the more lenient of the two.
  EXPECT_EQ(read_perch_pid(perch("b", R"({"pid":4294967296})")), 0u);
  EXPECT_EQ(read_perch_pid(perch("c", R"({"pid":77,"status":5})")), 77u);
  EXPECT_EQ(read_perch_pid(perch("d", R"({"pid":-1})")), std::nullopt);
  EXPECT_EQ(read_perch_pid(tmp / "none"), std::nullopt);
  EXPECT_EQ(read_info_status(tmp / "ulkery" / "c"), std::nullopt);  // not a string
  EXPECT_TRUE(is_unbound(perch("e", R"({"status":"unbound"})")));
  EXPECT_FALSE(is_unbound(tmp / "none"));
}

TEST_F(LivenessTest, AgentIsAliveByStatusElsePid) {
  const fs::path root = tmp / "ulkery";
  perch("u", R"({"status":"unbound","pid":1})");
  perch("off", R"({"status":"offline"})");
  tmp.write("ulkery/boss/nested/boss-w1/info.json", R"({"status":"online"})");
  const auto me = static_cast<std::uint32_t>(::getpid());
  // An "unbound" status counts as alive here, though perch_is_live says no to it.
  EXPECT_TRUE(agent_is_alive("u", dead_pid(), root));
  EXPECT_FALSE(agent_is_alive("off", me, root));
  EXPECT_TRUE(agent_is_alive("boss-w1", 0, root));  // read from the parent's nested folder
  EXPECT_TRUE(agent_is_alive("nobody", me, root));
  EXPECT_FALSE(agent_is_alive("nobody", 0, root));
  EXPECT_FALSE(agent_is_alive("nobody", dead_pid(), root));
  EXPECT_FALSE(agent_is_alive("nobody", me, root, 1000));  // recorded before this process began
}

}  // namespace
}  // namespace kyt::store
