/*
 * Checks the path limits at their exact edges, then the whole refusal for sample environments,
 * comparing complete lines. The user id is passed in as an argument, so the limit cases run under
 * any account. The ownership cases need real files of another user and are skipped unless the test
 * runs as root.
 */
#include "kyt-platform/environment_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "test-support/env_lookup.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;
using kyt::testing::env_of;

// A path a system call can take is within; one longer, or holding a longer
// name, is not.
TEST(EnvironmentFolders, PathLimits) {
  const std::string name(NAME_MAX, 'n');
  // With PATH_MAX at 4096 and NAME_MAX at 255, each round adds 256 bytes and the loop stops after
  // 15 rounds at 3840, as one more would reach 4096.
  std::string longest = "";
  while (longest.size() + 1 + name.size() <= PATH_MAX - 1) longest += "/" + name;
  // Fills up to the limit: 4095 - 3840 - 1 leaves a last name of 254 bytes.
  longest += "/" + std::string(PATH_MAX - 1 - longest.size() - 1, 'x');
  ASSERT_EQ(longest.size(), static_cast<std::size_t>(PATH_MAX - 1));
  EXPECT_FALSE(path_limit_problem(longest));
  // The extra byte makes the last name 255 bytes, still allowed, so only the length of the whole
  // path is at fault.
  EXPECT_EQ(path_limit_problem(longest + "y").value_or(""), "is 4096 bytes long, past the 4095 a path may have");
  EXPECT_EQ(path_limit_problem("/a/" + name + "n/b").value_or(""),
            "holds a name of 256 bytes, past the 255 a name may have");
}

// What ends a command before it makes anything from its environment, with
// every echoed path cut to the echo bound.
TEST(EnvironmentFolders, RefusedBeforeAnythingIsMade) {
  testing::TempDir dir;
  // 100 * 1024 bytes and the leading slash make the 102401 of the expected lines.
  const std::string huge = "/" + std::string(100 * 1024, 'k');
  // The echo keeps the first 200 bytes, here the slash and 199 letters, and then gives the full
  // size.
  const std::string shown = "/" + std::string(199, 'k') + "\u2026 (102401 bytes in all)";
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // "" for none
  };
  // The sizes show what is judged is the resolved folder, not the variable: under HOME the path
  // grows by 22 bytes to 102423, and under XDG_RUNTIME_DIR by the 4 of "/kyt" to 102405. A
  // relative XDG_DATA_HOME does no harm once KYT_HOME is set, and an empty environment is not
  // refused.
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "/root"}},
       "DATA_HOME_UNSET: XDG_DATA_HOME is the relative path \"data\", which names no data home: set it to an "
       "absolute folder, or set KYT_HOME (the data home itself)"},
      {{{"XDG_DATA_HOME", "data"}, {"KYT_HOME", (dir.path() / "h").string()}}, ""},
      {{{"KYT_HOME", huge}}, "DATA_HOME_TOO_LONG: the data home " + shown +
                                 " is 102401 bytes long, past the 4095 a path may have \u2014 name a shorter one"},
      {{{"HOME", huge}}, "DATA_HOME_TOO_LONG: the data home /" + std::string(199, 'k') +
                             "\u2026 (102423 bytes in all) is 102423 bytes long, past the 4095 a path may have \u2014 name a shorter one"},
      {{{"KYT_HOME", "/" + std::string(300, 'n')}},
       "DATA_HOME_TOO_LONG: the data home /" + std::string(199, 'n') +
           "\u2026 (301 bytes in all) holds a name of 300 bytes, past the 255 a name may have \u2014 name a shorter "
           "one"},
      {{{"KYT_HOME", (dir.path() / "h").string()}, {"XDG_RUNTIME_DIR", huge}},
       "RUNTIME_DIR_TOO_LONG: the runtime folder /" + std::string(199, 'k') +
           "\u2026 (102405 bytes in all) is 102405 bytes long, past the 4095 a path may have \u2014 set "
           "XDG_RUNTIME_DIR to a shorter folder"},
      {{{"KYT_HOME", (dir.path() / "h").string()}, {"XDG_RUNTIME_DIR", dir.path().string()}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Any uid but 0 skips the ownership check, so who owns the temporary folder does not matter
    // here.
    const auto got = environment_folder_refusal(env_of(c.env), 1000);
    EXPECT_EQ(got ? got->line : "", c.want);
    if (got) {
      EXPECT_EQ(got->exit_code, 2);
    }
  }
}

// Root makes no runtime folder inside another user's folder, nor uses one of
// theirs; its own are its to use, and a user's own are theirs.
TEST(EnvironmentFolders, RootMakesNoRuntimeFolderInAnotherUsersFolder) {
  // Giving files to another user takes root's rights.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir dir;
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs / "made" / "kyt");
  // chown changes one entry at a time, so each level is listed; the temporary folder above them
  // stays root's.
  for (const fs::path& p : {theirs, theirs / "made", theirs / "made" / "kyt"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  const std::string tail =
      ", and this command runs as root without sudo naming that user, so what it made there would be root's and "
      "unusable to them \u2014 run it as that user, or through sudo from their shell";
  const fs::path home = dir.path() / "home";
  struct Case {
    fs::path runtime;
    std::string want;
  };
  // The first two runtime folders do not exist, so the search climbs one and two levels to
  // `theirs`. The third exists and is named as the foreign place itself. "roots" is missing too,
  // but the climb ends at the temporary folder, which is root's.
  const std::vector<Case> cases = {
      {theirs, "ELEVATED_FOREIGN_RUNTIME: the runtime folder " + (theirs / "kyt").string() + " would be made in " +
                   theirs.string() + ", which belongs to nobody (uid 65534)" + tail},
      {theirs / "x", "ELEVATED_FOREIGN_RUNTIME: the runtime folder " + (theirs / "x" / "kyt").string() +
                         " would be made in " + theirs.string() + ", which belongs to nobody (uid 65534)" + tail},
      {theirs / "made", "ELEVATED_FOREIGN_RUNTIME: the runtime folder " + (theirs / "made" / "kyt").string() +
                            " belongs to nobody (uid 65534)" + tail},
      {dir.path() / "roots", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime.string());
    // A short KYT_HOME keeps the data home from being refused first.
    const auto env = env_of({{"KYT_HOME", home.string()}, {"XDG_RUNTIME_DIR", c.runtime.string()}});
    const auto got = environment_folder_refusal(env, 0);
    EXPECT_EQ(got ? got->line : "", c.want);
    // The same folders pass for uid 65534, as ownership is only looked at for uid 0.
    EXPECT_FALSE(environment_folder_refusal(env, 65534));
  }
}

}  // namespace
}  // namespace kyt::platform
