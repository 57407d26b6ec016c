/*
 * Checks the recent lists through real files in a temporary home: each test records entries, then
 * compares either the raw file text or the loaded list. Raw text pins the format, with no line
 * feed after the last entry, while the load functions show how an own list and the shared list are
 * joined. The tests share no state, since each makes its own TempDir. The last one forks processes
 * to show that recording holds up when several run at once.
 */
#include "kyt-store/recent_projects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using List = std::vector<std::string>;

// Recording "/a", "/b", "/a" must leave "/a" first and only once, so a repeat moves the entry
// instead of adding a second one.
TEST(RecentProjects, RecordMovesToFrontTrimsAndKeepsSixteen) {
  TempDir home;
  record_recent_project(home.path(), std::nullopt, "/a");
  record_recent_project(home.path(), std::nullopt, "  /b\t");
  record_recent_project(home.path(), std::nullopt, "/a");
  record_recent_project(home.path(), std::nullopt, "   ");
  EXPECT_EQ(read_file(home / "recent_home"), "/a\n/b");
  // With no endpoint id given, not even the folder for the per-endpoint lists is created.
  EXPECT_FALSE(fs::exists(home / "recent_home_projects"));

  // Sixteen new entries fill the list exactly, which pushes out both earlier ones.
  for (int i = 0; i < 16; ++i) record_recent_project(home.path(), std::nullopt, "/p" + std::to_string(i));
  const List shared = read_recent_list(home / "recent_home");
  ASSERT_EQ(shared.size(), 16u);
  EXPECT_EQ(shared.front(), "/p15");
  EXPECT_EQ(shared.back(), "/p0");  // "/a" and "/b" dropped as the oldest
}

TEST(RecentProjects, HandEditedListReadsWholeAndIsCutOnTheNextRecord) {
  TempDir home;
  std::string text;
  // Each entry has spaces around it, a "\r\n" ending and a blank line after it, so trimming and
  // blank skipping are both needed to get 20 clean entries.
  for (int i = 0; i < 20; ++i) text += "  /old" + std::to_string(i) + " \r\n\n";
  home.write("recent_home", text);
  List all = read_recent_list(home / "recent_home");
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all[3], "/old3");

  record_recent_project(home.path(), std::nullopt, "/new");
  List after = read_recent_list(home / "recent_home");
  ASSERT_EQ(after.size(), 16u);
  EXPECT_EQ(after.front(), "/new");
  // "/new" takes one of the 16 places, leaving 15 for "/old0" to "/old14"; "/old15" to "/old19"
  // are cut.
  EXPECT_EQ(after.back(), "/old14");

  home.write("recent_home", "/x\n\xff\n");
  EXPECT_TRUE(read_recent_list(home / "recent_home").empty());  // not UTF-8
  EXPECT_TRUE(read_recent_list(home / "missing").empty());
}

TEST(RecentProjects, EndpointListComesFirstWithoutRepeats) {
  TempDir home;
  record_recent_project(home.path(), std::nullopt, "/shared-only");
  record_recent_project(home.path(), std::string("ep1"), "/both");
  record_recent_project(home.path(), std::string("ep1"), "/mine");
  EXPECT_EQ(read_file(home / "recent_home_projects/ep1"), "/mine\n/both");
  // The shared list also holds "/mine" and "/both", as recording for an endpoint writes both
  // lists; only "/shared-only" is left to add after the endpoint's own two.
  EXPECT_EQ(load_recent_home_projects(home.path(), std::string("ep1")), (List{"/mine", "/both", "/shared-only"}));
  EXPECT_EQ(load_recent_home_projects(home.path(), std::nullopt), (List{"/mine", "/both", "/shared-only"}));
  // "ep2" has no list of its own, so the result is the shared list alone.
  EXPECT_EQ(load_recent_home_projects(home.path(), std::string("ep2")), (List{"/mine", "/both", "/shared-only"}));

  // An id that is not an endpoint id never becomes a path.
  record_recent_project(home.path(), std::string("../escape"), "/p");
  // Joined to "recent_home_projects", the id "../escape" would have named this path.
  EXPECT_FALSE(fs::exists(home / "escape"));
  EXPECT_EQ(load_recent_home_projects(home.path(), std::string("../recent_home")).front(), "/p");
}

TEST(RecentHomeSubnets, ProjectListFirstInTheirOwnFiles) {
  TempDir home;
  record_recent_home(home.path(), std::nullopt, "ops");
  record_recent_home(home.path(), std::string("web-app"), " lab ");
  record_recent_home(home.path(), std::string("other"), "ops");
  EXPECT_EQ(read_file(home / "recent_home_subnets"), "ops\nlab");
  EXPECT_EQ(read_file(home / "recent_home_subnets_by_project/web-app"), "lab");
  EXPECT_EQ(load_recent_home_subnets(home.path(), std::string("web-app")), (List{"lab", "ops"}));
  EXPECT_EQ(load_recent_home_subnets(home.path(), std::nullopt), (List{"ops", "lab"}));
  // The project folder lists are not touched.
  EXPECT_FALSE(fs::exists(home / "recent_home"));
  EXPECT_TRUE(load_recent_home_projects(home.path(), std::nullopt).empty());
  // A key that is not a plain file name gets no list of its own.
  for (const char* key : {"..", "a/b", ""}) record_recent_home(home.path(), std::string(key), "x");
  EXPECT_FALSE(fs::exists(home / "recent_home_subnets_by_project" / "a"));
  // "x" was recorded three times, once per refused key, and still reached the node-wide list,
  // where the repeats collapse into one entry.
  EXPECT_EQ(read_file(home / "recent_home_subnets"), "x\nops\nlab");
}

TEST(RecentProjects, ConcurrentRecordersLoseNoEntry) {
  TempDir home;
  constexpr int kProcesses = 4;
  // 4 processes with 3 entries each make 12 distinct entries, below the limit of 16, so a missing
  // one can only be a lost update and not a trimmed one.
  constexpr int kEach = 3;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, so it neither runs the destructor of its copy of `home`
      // nor goes on into the rest of the test.
      for (int i = 0; i < kEach; ++i)
        record_recent_project(home.path(), std::nullopt, "/p" + std::to_string(p) + "-" + std::to_string(i));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // All children must have ended before the list is read, or the count could come too early.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  EXPECT_EQ(read_recent_list(home / "recent_home").size(), static_cast<std::size_t>(kProcesses * kEach));
}

}  // namespace
}  // namespace kyt::store
