/*
 * Tests the choice, creation and refusal of runtime folders, and how a daemon's record redirects
 * ensure_runtime_dir. Path resolution gets a made-up lookup; the other tests use real folders,
 * since the checks read owner and mode from the file system. Tests of ensure_runtime_dir enter a
 * KytEnv first, because that function reads the process's own environment. A FileLock held by the
 * test plays the daemon.
 */
#include "kyt-platform/runtime_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kyt-platform/file_lock.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

// Answers for one variable only: nullopt stands for unset, "" for set but empty. The lambda keeps
// its own copy of the value, so it may outlive this call.
EnvLookup only(std::optional<std::string> xdg) {
  return [xdg](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_RUNTIME_DIR") return xdg;
    return std::nullopt;
  };
}

TEST(RuntimeDir, Resolution) {
  EXPECT_EQ(resolve_runtime_dir(only("/run/user/1000"), 1000), "/run/user/1000/kyt");
  EXPECT_EQ(resolve_runtime_dir(only(std::nullopt), 1000), "/tmp/kyt-1000");
  EXPECT_EQ(resolve_runtime_dir(only(""), 42), "/tmp/kyt-42");
  EXPECT_EQ(resolve_runtime_dir(only("relative"), 42), "/tmp/kyt-42");
}

TEST(RuntimeDir, CreatedPrivateAndReusedFromTheEnvironment) {
  testing::KytEnv world;
  auto entered = world.enter();
  // The first round creates the folder; the second meets EEXIST and must accept the same folder.
  for (int round = 0; round < 2; ++round) {
    auto dir = ensure_runtime_dir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, world.runtime_dir() / "kyt");
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST(RuntimeDir, RefusesUnsafeFolders) {
  testing::TempDir tmp;
  const uid_t me = ::geteuid();

  // The wide mode is set by chmod, as the umask could strip it from mkdir: 0755 under umask 077
  // would end as 0700 and pass.
  auto lax = tmp / "lax";
  ASSERT_EQ(::mkdir(lax.c_str(), 0700), 0);
  ::chmod(lax.c_str(), 0755);

  // The target is private and owned by this user, so only the link itself can be the reason for
  // refusal.
  auto target = tmp / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  auto link = tmp / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  auto file = tmp.write("file", "x");

  // mkdir answers EEXIST for all three, so each one reaches the check.
  for (const auto& p : {lax, link, file}) {
    auto r = ensure_private_runtime_dir(p, me);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().code, PlatformErrc::Unsafe) << p;
    EXPECT_NE(r.error().message().find(p.string()), std::string::npos) << r.error().message();
  }
  // Nothing was loosened or replaced.
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(lax.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A folder owned by somebody else.
  auto mine = tmp / "mine";
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  // Asking for another uid gives an owner mismatch without needing root to change the owner.
  auto other = ensure_private_runtime_dir(mine, me + 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, PlatformErrc::Unsafe);
  EXPECT_NE(other.error().message().find("owned by uid"), std::string::npos);
}

// While a daemon holds the data home, commands use the folder its record
// names, and only when it is private and theirs.
TEST(RuntimeDir, TheRecordedFolderOfTheHoldingDaemonIsUsedOnlyWhenPrivate) {
  testing::KytEnv world;
  auto entered = world.enter();
  const std::filesystem::path home = world.kyt_home();
  std::filesystem::create_directories(home);
  const std::filesystem::path served = world.root() / "served";
  ASSERT_EQ(::mkdir(served.c_str(), 0700), 0);
  ASSERT_TRUE(record_runtime_dir(home, served));
  // Nobody holds the data home: the record is not looked at.
  auto own = ensure_runtime_dir();
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, world.runtime_dir() / "kyt");

  // An flock belongs to the open file, not the process, so daemon_lock_held conflicts with it even
  // from this same process. It stays held to the end of the test.
  auto held = FileLock::acquire(daemon_lock_path(home));
  ASSERT_TRUE(held);
  auto recorded = ensure_runtime_dir();
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(*recorded, served);
  auto where = served_runtime_dir(home);
  ASSERT_TRUE(where && *where);
  EXPECT_EQ(**where, served);

  ::chmod(served.c_str(), 0755);
  // The failure must surface; the environment's folder is not used in place of the recorded one.
  auto lax = ensure_runtime_dir();
  ASSERT_FALSE(lax);
  EXPECT_EQ(lax.error().code, PlatformErrc::Unsafe);
  EXPECT_NE(lax.error().message().find("the daemon of data home " + home.string() + " serves in " + served.string()),
            std::string::npos)
      << lax.error().message();
  ::chmod(served.c_str(), 0700);

  const std::filesystem::path stranger = world.root() / "stranger";
  ASSERT_EQ(::mkdir(stranger.c_str(), 0700), 0);
  // Handing a folder to another user is expected to work exactly when running as root, so the two
  // comparisons must agree. The gid of -1 leaves the group unchanged.
  ASSERT_EQ(::chown(stranger.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0, ::geteuid() == 0);
  if (::geteuid() == 0) {
    // Replaces the earlier record while the lock is still held, so the next call reads the new
    // folder.
    ASSERT_TRUE(record_runtime_dir(home, stranger));
    auto foreign = ensure_runtime_dir();
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message().find("owned by uid"), std::string::npos) << foreign.error().message();
  }
}

TEST(RuntimeDir, MissingParentIsAnError) {
  testing::TempDir tmp;
  // mkdir makes one level only, so the absent "no" fails with ENOENT, which becomes NotFound.
  auto r = ensure_private_runtime_dir(tmp / "no/such", ::geteuid());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, PlatformErrc::NotFound);
}

}  // namespace
}  // namespace kyt::platform
