#include "kyt-platform/invoker_ownership.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "test-support/env_lookup.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;

// Right after make_dirs_with_mode made a folder, a link to a folder
// elsewhere is put in the way: in place of that folder, or as the next one
// below it. The walk stops there (ENOTDIR, naming it) and makes nothing
// where the link leads.
TEST(MakeDirs, ALinkPutInTheWayOnceAFolderIsMadeLeadsNowhere) {
  testing::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path home = dir.path() / "home";
  struct Case {
    fs::path made_first;  // the folder whose making brings the link
    fs::path link;        // where the link is put
  };
  const Case cases[] = {
      {home / "a", home / "a"},  // the folder just made, swapped
      {home / "a" / "b", home / "a" / "b"},
      {home / "a" / "b" / "c", home / "a" / "b" / "c"},
      {home / "a", home / "a" / "b"},  // the next one, planted below it
      {home / "a" / "b", home / "a" / "b" / "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made_first.string() + " brings a link at " + c.link.string());
    fs::remove_all(home);
    fs::create_directories(home);
    set_made_dir_hook_for_tests([&](const fs::path& made) {
      if (made != c.made_first) return;
      if (made == c.link) fs::rename(made, dir.path() / "moved");
      fs::create_directory_symlink(elsewhere, c.link);
    });
    const MadeDirs got = make_dirs_with_mode(home / "a" / "b" / "c", 0700, true);
    set_made_dir_hook_for_tests({});
    EXPECT_EQ(got.err, ENOTDIR);
    EXPECT_EQ(got.at, c.link);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove_all(dir.path() / "moved");
  }
}

// Root without sudo naming a user (a root login) refuses a data home of
// another user's, also one not made yet inside a folder of theirs; root's
// own folders are its to use.
TEST(ForeignDataHome, RootRefusesAnotherUsersFolderAlsoBeforeTheDataHomeIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir dir;
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs / "home");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((theirs / "home").c_str(), 65534, 65534), 0);
  fs::create_directories(dir.path() / "roots");
  const std::string tail =
      ", and this command runs as root without sudo naming that user, so what it made there would be root's and "
      "unusable to them \u2014 run it as that user, or through sudo from their shell";
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // the refusal, or "" for none
  };
  const std::vector<Case> cases = {
      {{{"KYT_HOME", (theirs / "home").string()}},
       "ELEVATED_FOREIGN_HOME: the data home " + (theirs / "home").string() + " belongs to nobody (uid 65534)" + tail},
      {{{"KYT_HOME", (theirs / "newhome").string()}},
       "ELEVATED_FOREIGN_HOME: the data home " + (theirs / "newhome").string() + " would be made in " +
           theirs.string() + ", which belongs to nobody (uid 65534)" + tail},
      {{{"HOME", theirs.string()}},
       "ELEVATED_FOREIGN_HOME: the data home " + (theirs / ".local/share/kyt-core").string() + " would be made in " +
           theirs.string() + ", which belongs to nobody (uid 65534)" + tail},
      {{{"KYT_HOME", (dir.path() / "roots" / "new" / "home").string()}}, ""},
      {{{"KYT_HOME", (dir.path() / "roots").string()}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EXPECT_EQ(foreign_data_home_refusal(kyt::testing::env_of(c.env), 0).value_or(""), c.want);
    EXPECT_FALSE(foreign_data_home_refusal(kyt::testing::env_of(c.env), 1000));
  }
}

// A data home this process cannot enter is named, never read as empty.
TEST(UnreadableDataHome, ADataHomeThatCannotBeEnteredIsNamed) {
  testing::TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked / "home");
  const auto env = kyt::testing::env_of({{"KYT_HOME", (locked / "home").string()}});
  EXPECT_FALSE(unreadable_data_home_refusal(env, ::geteuid()));
  EXPECT_FALSE(unreadable_data_home_refusal(kyt::testing::env_of({{"KYT_HOME", (dir.path() / "none").string()}}),
                                            ::geteuid()));
  if (::geteuid() != 0) GTEST_SKIP() << "the rest looks as another user, which needs root";
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(locked.c_str(), 0755);
  ::chmod((locked / "home").c_str(), 0700);
  // Looked at as nobody, in a child (its ids change for good).
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(9);
    const std::string want = "DATA_HOME_UNREADABLE: the data home " + (locked / "home").string() +
                             " cannot be read by nobody (uid 65534) (it is not theirs to enter) \u2014 run kyt as "
                             "the user it belongs to, or name a data home of yours in KYT_HOME";
    if (unreadable_data_home_refusal(env, 65534) != want) ::_exit(1);
    // Beyond a folder it cannot enter.
    const auto beyond = kyt::testing::env_of({{"KYT_HOME", (locked / "home" / "inner").string()}});
    const auto got = unreadable_data_home_refusal(beyond, 65534);
    if (!got || got->find("(a folder on the way to it is not theirs to enter)") == std::string::npos) ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // One that can be passed through but not listed (0711) reads as empty
  // just the same.
  ::chmod((locked / "home").c_str(), 0711);
  const pid_t lister = ::fork();
  if (lister == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(9);
    const auto got = unreadable_data_home_refusal(env, 65534);
    ::_exit(got && got->find("(it is not theirs to enter)") != std::string::npos ? 0 : 3);
  }
  ASSERT_EQ(::waitpid(lister, &status, 0), lister);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kyt::platform
