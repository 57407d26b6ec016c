#include "kyt-platform/invoker_ownership.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "kyt-platform/atomic_file.h"
#include "kyt-platform/file_lock.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

constexpr uid_t kNobody = 65534;

// <tmp>/theirs is the invoker's folder; <tmp>/roots is root's.
class MadeForInvoker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    fs::create_directories(theirs_);
    fs::create_directories(roots_);
    ASSERT_EQ(::chown(theirs_.c_str(), kNobody, kNobody), 0);
  }
  testing::TempDir dir_;
  const fs::path theirs_ = dir_.path() / "theirs";
  const fs::path roots_ = dir_.path() / "roots";
};

TEST_F(MadeForInvoker, TheInvokerOwnsWhatIsMadeInTheirFoldersAndOnTheWayToTheirDataHome) {
  const fs::path home = roots_ / "a" / "kyt";
  struct Case {
    std::map<std::string, std::string> env;
    uid_t euid;
    fs::path made;
    bool invokers;
  };
  const std::map<std::string, std::string> sudo{{"SUDO_USER", "nobody"}, {"KYT_HOME", home.string()}};
  const Case cases[] = {
      {sudo, 0, theirs_ / "spool.db", true},
      {sudo, 0, theirs_ / "perch", true},
      {sudo, 0, roots_ / "x", false},
      {sudo, 0, home, true},
      {sudo, 0, roots_ / "a", true},
      {{{"SUDO_USER", "nobody"}, {"KYT_HOME", roots_.string()}}, 0, roots_ / "identity", false},  // root's data home
      {sudo, 1000, theirs_ / "x", false},
      {{{"SUDO_USER", "root"}, {"KYT_HOME", home.string()}}, 0, theirs_ / "x", false},
      {{{"KYT_HOME", home.string()}}, 0, home, false},
  };
  for (const Case& c : cases) {
    const auto owner = made_path_owner(env_of(c.env), c.euid, c.made);
    EXPECT_EQ(owner.has_value(), c.invokers) << c.made << " euid " << c.euid;
    if (owner) {
      EXPECT_EQ(owner->uid, kNobody);
    }
  }
}

TEST_F(MadeForInvoker, EveryMakerHandsItsFilesAndFoldersOver) {
  const fs::path home = roots_ / "new" / "kyt";
  const testing::ScopedEnv env({{"SUDO_USER", "nobody"}, {"KYT_HOME", home.string()}});
  std::error_code ec;
  ASSERT_TRUE(make_dirs(home / "ulkery" / "u1", ec)) << ec.message();
  ASSERT_TRUE(replace_file(home / "ulkery" / "u1" / "info.json", "{}"));
  ASSERT_TRUE(FileLock::acquire(home / ".recent_home.lock"));
  const int fd = open_made(home / "daemon.log", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(create_private_dir_all(home / "identity" / "trust"));
  ASSERT_TRUE(touch_private_file(home / "identity" / "ready"));
  std::ofstream(roots_ / "source") << "s";
  ASSERT_TRUE(copy_file_made(roots_ / "source", home / "adapters.copy", fs::copy_options::none, ec)) << ec.message();
  for (const fs::path& p : {roots_ / "new", home, home / "ulkery", home / "ulkery" / "u1", home / "ulkery" / "u1" / "info.json",
                           home / ".recent_home.lock", home / "daemon.log", home / "identity", home / "identity" / "trust",
                           home / "identity" / "ready", home / "adapters.copy"})
    EXPECT_EQ(owner_of(p), kNobody) << p;
  EXPECT_EQ(owner_of(roots_), 0u) << "a folder that was there is left as it was";
  EXPECT_EQ(owner_of(roots_ / "source"), 0u);

  // What another program made there; a link is not followed.
  fs::create_directories(theirs_ / "clone" / "src");
  std::ofstream(theirs_ / "clone" / "src" / "main.c") << "";
  std::ofstream(roots_ / "target") << "t";
  fs::create_symlink(roots_ / "target", theirs_ / "clone" / "link");
  std::ofstream(theirs_ / "clone" / "other") << "";
  ASSERT_EQ(::chown((theirs_ / "clone" / "other").c_str(), 1234, 1234), 0);
  hand_made_tree(theirs_ / "clone");
  for (const fs::path& p : {theirs_ / "clone", theirs_ / "clone" / "src", theirs_ / "clone" / "src" / "main.c",
                           theirs_ / "clone" / "link"})
    EXPECT_EQ(owner_of(p), kNobody) << p;
  EXPECT_EQ(owner_of(roots_ / "target"), 0u) << "a link is not followed";
  EXPECT_EQ(owner_of(theirs_ / "clone" / "other"), 1234u) << "only root's entries change";
}

TEST_F(MadeForInvoker, WithoutSudoRootKeepsWhatItMakes) {
  const testing::ScopedEnv env({{"SUDO_USER", std::nullopt}, {"KYT_HOME", (theirs_ / "kyt").string()}});
  std::error_code ec;
  ASSERT_TRUE(make_dirs(theirs_ / "kyt" / "ulkery", ec));
  ASSERT_TRUE(replace_file(theirs_ / "kyt" / "info.json", "{}"));
  EXPECT_EQ(owner_of(theirs_ / "kyt"), 0u);
  EXPECT_EQ(owner_of(theirs_ / "kyt" / "ulkery"), 0u);
  EXPECT_EQ(owner_of(theirs_ / "kyt" / "info.json"), 0u);
}

}  // namespace
}  // namespace kyt::platform
