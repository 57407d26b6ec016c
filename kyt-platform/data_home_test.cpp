/*
 * Checks how the data home is chosen and how private folders and marker files are made. Resolution
 * is tested on made-up variable maps, so those cases don't depend on who runs them; tests of code
 * that reads the process environment set KYT_HOME through a scoped helper instead. The file tests
 * work in temporary folders and look at modes, sizes and contents on disk afterwards, because a
 * successful return alone would not show that a link's target was spared or a mode narrowed.
 */
#include "kyt-platform/data_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "test-support/env_lookup.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string>;

using kyt::testing::env_of;

TEST(DataHome, ResolutionOrder) {
  struct Case {
    Vars vars;
    uid_t euid;
    std::string want;
  };
  // The rows go down the order of precedence: KYT_HOME over everything, then XDG_DATA_HOME, then
  // HOME, with empty values counting as unset. The SUDO_USER rows mix uid 0 and 1000 to show that
  // neither the name nor the uid changes the answer.
  const Case cases[] = {
      {{{"KYT_HOME", "/srv/kyt"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}}, 1000, "/srv/kyt"},
      {{{"KYT_HOME", "rel/kyt"}}, 1000, "rel/kyt"},  // used unchanged
      {{{"KYT_HOME", ""}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, 1000, "/x/data/kyt-core"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, 1000, "/home/u/.local/share/kyt-core"},
      // sudo's names change nothing: a command run through sudo has the
      // invoking user's HOME once it has dropped to them.
      {{{"SUDO_USER", "nobody"}, {"HOME", "/root"}}, 0, "/root/.local/share/kyt-core"},
      {{{"SUDO_USER", "nobody"}, {"KYT_HOME", "/k"}, {"HOME", "/root"}}, 0, "/k"},
      {{{"SUDO_USER", "nobody"}, {"XDG_DATA_HOME", "/u/data"}, {"HOME", "/root"}}, 0, "/u/data/kyt-core"},
      {{{"SUDO_USER", "nobody"}, {"HOME", "/home/u"}}, 1000, "/home/u/.local/share/kyt-core"},
      {{{"SUDO_USER", "root"}, {"HOME", "/root"}}, 0, "/root/.local/share/kyt-core"},
      {{{"SUDO_USER", "no-such-user-kyt"}, {"HOME", "/root"}}, 0, "/root/.local/share/kyt-core"},
  };
  for (const auto& c : cases) {
    auto got = resolve_data_home(env_of(c.vars), c.euid);
    ASSERT_TRUE(got) << c.want << ": " << got.error().message();
    EXPECT_EQ(got->string(), c.want);
  }
}

TEST(DataHome, UnresolvedNamesTheVariables) {
  // No variables at all and three empty ones must end in the same error.
  for (const Vars& vars : {Vars{}, Vars{{"HOME", ""}, {"KYT_HOME", ""}, {"XDG_DATA_HOME", ""}}}) {
    auto got = resolve_data_home(env_of(vars), 1000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, PlatformErrc::Unresolved);
    // Spelled out rather than taken from `kNoDataHomeText`, so an accidental change to the wording
    // fails here.
    EXPECT_EQ(got.error().message(),
              "DATA_HOME_UNSET: no data home: set KYT_HOME (the data home itself), XDG_DATA_HOME (an absolute "
              "folder; the data home is then $XDG_DATA_HOME/kyt-core) or HOME (then ~/.local/share/kyt-core)");
  }
}

// A relative XDG_DATA_HOME names no data home: said in one line, not
// replaced by the one under HOME. KYT_HOME, when set, is the data home.
TEST(DataHome, ARelativeXdgDataHomeIsRefused) {
  // HOME is set as well, so a resolver that fell back to it would succeed and fail this test.
  // "~/data" is relative because its first character is not a slash.
  for (const std::string value : {"relative", "./data", "~/data"}) {
    auto got = resolve_data_home(env_of({{"XDG_DATA_HOME", value}, {"HOME", "/root"}}), 0);
    ASSERT_FALSE(got) << value;
    EXPECT_EQ(got.error().code, PlatformErrc::Unresolved);
    EXPECT_EQ(got.error().message(), "DATA_HOME_UNSET: XDG_DATA_HOME is the relative path \"" + value +
                                         "\", which names no data home: set it to an absolute folder, or set "
                                         "KYT_HOME (the data home itself)");
  }
  // KYT_HOME is looked at first, so the relative value is never judged.
  auto kept = resolve_data_home(env_of({{"XDG_DATA_HOME", "relative"}, {"KYT_HOME", "/k"}}), 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->string(), "/k");
}

TEST(DataHome, EnsureCreatesPrivateFoldersFromTheProcessEnvironment) {
  testing::TempDir dir;
  testing::ScopedEnv env({{"KYT_HOME", (dir / "a/b/home").string()}});
  auto home = ensure_data_home();
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(*home, dir / "a/b/home");
  // Each level is checked, since the missing parents must be as private as the last folder. The
  // 07777 mask drops the file type and keeps the set-id and sticky bits, which must be clear too.
  for (const char* p : {"a", "a/b", "a/b/home"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // Existing folders are accepted as they are.
  EXPECT_TRUE(create_private_dir_all(dir / "a/b/home"));
}

TEST(DataHome, CreateFailsWhenAFileIsInTheWay) {
  testing::TempDir dir;
  dir.write("file", "x");
  // "file" is a regular file, so nothing can be made beneath it; the message has to name what is
  // in the way.
  auto made = create_private_dir_all(dir / "file/sub");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("file"), std::string::npos);
}

// A FIFO planted at a marker's name makes the write fail at once instead of
// waiting for a reader that never comes.
TEST(DataHome, TouchPrivateFileNeverWaitsOnAFifo) {
  testing::TempDir dir;
  const fs::path fifo = dir / "marker";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Done in a child process, because an open that blocks on the FIFO would otherwise hang the
  // whole test run. The child leaves through `_exit`, so it runs none of the parent's exit
  // handlers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(touch_private_file(fifo) ? 0 : 1);
  int status = 0;
  pid_t ended = 0;
  // `waitpid` with WNOHANG returns 0 while the child is still running. Polling every 10 ms gives
  // it up to about ten seconds.
  for (int waited_ms = 0; (ended = ::waitpid(child, &status, WNOHANG)) == 0 && waited_ms < 10'000; waited_ms += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A stuck child is killed and reaped so that it doesn't outlive the test; `ended` stays 0, which
  // fails the check below.
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_EQ(ended, child) << "the write waited on the FIFO";
  // The FIFO must still be there, not replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Markers are emptied and made 0600 in place; a symbolic link planted at a
// marker's name is refused, so the file it points to is never truncated.
TEST(DataHome, TouchPrivateFileNeverFollowsALink) {
  testing::TempDir dir;
  // The umask belongs to the whole process: it is fixed here so the result doesn't depend on the
  // caller's, and put back before the checks.
  const auto old_mask = ::umask(022);
  EXPECT_TRUE(touch_private_file(dir / "marker"));
  const fs::path wide = dir.write("wide", "old contents");
  ::chmod(wide.c_str(), 0644);
  // The mode given to an open applies only to a file it creates, so this 0644 file gets to 0600
  // only through the explicit `fchmod`.
  EXPECT_TRUE(touch_private_file(wide));
  ::umask(old_mask);
  for (const fs::path& p : {dir / "marker", wide}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
    EXPECT_EQ(st.st_size, 0) << p;
  }
  const fs::path victim = dir.write("victim", "keep me");
  fs::create_symlink(victim, dir / "link");
  EXPECT_FALSE(touch_private_file(dir / "link"));
  // The refusal must come before any truncation: an open that followed the link would have emptied
  // this file.
  EXPECT_EQ(testing::read_file(victim), "keep me");
}

TEST(DataHome, RelativeKytHomeIsMadeAbsoluteOnce) {
  char cwd[4096];
  // The expected paths are built from the folder the test happens to run in.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> want;
  };
  // Only a leading slash makes a value absolute, so "file:h?mode=memory" is treated as an ordinary
  // relative name. "./x/" loses both its dot and its trailing slash.
  const Case cases[] = {
      {"rel/home", std::string(cwd) + "/rel/home"},
      {"file:h?mode=memory", std::string(cwd) + "/file:h?mode=memory"},
      {"./x/", std::string(cwd) + "/x"},
      {"/abs/home", "/abs/home"},
      {"", ""},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env({{"KYT_HOME", c.value}});
    ASSERT_TRUE(absolutize_kyt_home());
    const char* now = std::getenv("KYT_HOME");
    // The optional keeps an unset variable apart from an empty one; each must stay as it was.
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.want) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kyt::platform
