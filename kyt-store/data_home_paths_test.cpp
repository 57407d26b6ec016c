/*
 * Checks the data home paths and the perch naming rule by comparing computed paths with literal
 * ones. The layout tests override environment variables for their own scope, since data_home()
 * reads them on each call. The nesting tests pass "/u" as the base and so need no environment. An
 * unresolvable home ends the process, so that case runs as a death test.
 */
#include "kyt-store/data_home_paths.h"

#include <gtest/gtest.h>

#include "test-support/kyt_env.h"

namespace kyt::store {
namespace {

TEST(DataHomePaths, LayoutUnderKytHome) {
  testing::ScopedEnv env(testing::EnvOverrides{{"KYT_HOME", "/data/kyt"}});
  EXPECT_EQ(data_home(), "/data/kyt");  // no suffix appended
  EXPECT_EQ(identity_dir(), "/data/kyt/identity");
  EXPECT_EQ(node_key_path(), "/data/kyt/identity/node.key");
  EXPECT_EQ(notifs_db_path(), "/data/kyt/identity/notifs.db");
  EXPECT_EQ(epoch_path(), "/data/kyt/identity/epoch");
  EXPECT_EQ(psyche_ops_path(), "/data/kyt/identity/psyche-ops");
  EXPECT_EQ(trust_dir(), "/data/kyt/identity/trust");
  EXPECT_EQ(ulkery_dir(), "/data/kyt/ulkery");
  EXPECT_EQ(transfers_dir(), "/data/kyt/transfers");
  // The C++ literal holds one backslash. It, the slash and both colons each become an underscore.
  EXPECT_EQ(session_scratch_dir("C:\\work/a:b"), "/data/kyt/sessions/C__work_a_b");
  // Keys that would climb out of the sessions folder stay inside it.
  EXPECT_EQ(session_scratch_dir(".."), "/data/kyt/sessions/__");
  EXPECT_EQ(session_scratch_dir(""), "/data/kyt/sessions/_");
  EXPECT_EQ(info_json_path("scout"), "/data/kyt/ulkery/scout/info.json");
  // The parent "scout" is derived from the name here, as no parent is passed.
  EXPECT_EQ(spool_db_path("scout-w3"), "/data/kyt/ulkery/scout/nested/scout-w3/spool.db");
  EXPECT_EQ(idle_marker_path("scout"), "/data/kyt/ulkery/scout/.idle");
  EXPECT_EQ(more_done_marker_path("scout"), "/data/kyt/ulkery/scout/.more-done");
  EXPECT_EQ(ready_marker_path("scout"), "/data/kyt/ulkery/scout/ready");
}

TEST(DataHomePaths, EmptyKytHomeFallsThroughToXdg) {
  // An empty KYT_HOME counts as not set. "kyt-core" is appended to the XDG folder, whereas
  // KYT_HOME itself is used unchanged.
  testing::ScopedEnv env(testing::EnvOverrides{{"KYT_HOME", ""}, {"XDG_DATA_HOME", "/xdg"}});
  EXPECT_EQ(data_home(), "/xdg/kyt-core");
}

TEST(DataHomePathsDeathTest, UnresolvableHomeExitsAsAUsageError) {
  // The threadsafe style runs the test binary anew for the child instead of continuing straight
  // from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The overrides sit inside the statement, which runs in the child process, so the environment of
  // the other tests stays as it was.
  EXPECT_EXIT(
      {
        testing::ScopedEnv env(testing::EnvOverrides{{"KYT_HOME", std::nullopt},
                                {"XDG_DATA_HOME", std::nullopt},
                                {"HOME", std::nullopt},
                                {"SUDO_USER", std::nullopt}});
        data_home();
      },
      ::testing::ExitedWithCode(2), "^DATA_HOME_UNSET: no data home: set KYT_HOME");
}

TEST(PerchNesting, NamesAndTheirPerches) {
  struct Case {
    const char* name;
    const char* perch;
  };
  // Each name is paired with its whole expected path, so one comparison covers both the kind and
  // the derived parent.
  const Case cases[] = {
      {"scout", "/u/scout"},
      {"scout-w3", "/u/scout/nested/scout-w3"},
      {"scout-psyche", "/u/scout/nested/scout-psyche"},
      {"scout-w", "/u/scout-w"},     // empty worker suffix: plain
      {"scout-w3x", "/u/scout-w3x"}, // non-digit suffix: plain
      {"-w5", "/u/-w5"},             // "-w" at the first byte: plain
      {"-psyche", "/u/-psyche"},     // not longer than 7 bytes: plain
      {"x-w3-psyche", "/u/x-w3/nested/x-w3-psyche"},
      {"a-w1-w2", "/u/a-w1/nested/a-w1-w2"},  // one level of nesting per path
      {"a-w1", "/u/a/nested/a-w1"},
  };
  for (const Case& c : cases) EXPECT_EQ(nest_perch_path("/u", c.name), c.perch) << c.name;
  // A given parent replaces the derived "scout" for a child name, while the plain name below
  // ignores it.
  EXPECT_EQ(nest_perch_path("/u", "scout-w3", "p"), "/u/p/nested/scout-w3");
  EXPECT_EQ(nest_perch_path("/u", "scout", "p"), "/u/scout");
}

TEST(PerchNesting, ChildParentNameByKind) {
  EXPECT_EQ(child_parent_name("scout-w12", ChildKind::Worker), "scout");
  // Only the last worker suffix is cut off, so the parent can be a worker name too.
  EXPECT_EQ(child_parent_name("a-w1-w2", ChildKind::Worker), "a-w1");
  EXPECT_EQ(child_parent_name("scout", ChildKind::Worker), std::nullopt);
  EXPECT_EQ(child_parent_name("scout-psyche", ChildKind::Psyche), "scout");
  EXPECT_EQ(child_parent_name("-psyche", ChildKind::Psyche), std::nullopt);
  EXPECT_EQ(child_parent_name("scout-w1", ChildKind::Plain), std::nullopt);
}

TEST(PerchNesting, ShellDirIgnoresNesting) {
  // "a-w1" has the worker form, yet no "a/nested" appears: the owner is a plain component here.
  EXPECT_EQ(shell_dir("/u", "a-w1", "bash-0"), "/u/a-w1/shells/bash-0");
}

TEST(PerchNesting, AbsoluteLookingNameStaysBelowBase) {
  // With operator/ the absolute name would replace the base and give "/etc".
  EXPECT_EQ(nest_perch_path("/u", "/etc"), "/u//etc");
}

}  // namespace
}  // namespace kyt::store
