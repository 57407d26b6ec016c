#include "kyt-platform/invoker_ownership.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

EnvLookup sudo_env(std::string user) {
  return [user](std::string_view name) -> std::optional<std::string> {
    if (name == "SUDO_USER") return user;
    return std::nullopt;
  };
}

constexpr uid_t kNobody = 65534;

TEST(InvokerOwnership, OnlyTheInvokersOwnDataHomeAsRootCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  EXPECT_FALSE(data_home_invoker(sudo_env("nobody"), 0, home)) << "root's folder is not the invoker's";
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  const auto ids = data_home_invoker(sudo_env("nobody"), 0, home);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->uid, kNobody);
  EXPECT_FALSE(data_home_invoker(sudo_env("nobody"), 1000, home)) << "not elevated";
  EXPECT_FALSE(data_home_invoker(sudo_env("root"), 0, home));
}

TEST(InvokerOwnership, RootEntriesAreHandedOverWithoutFollowingLinksOrEnteringSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir dir, outside;
  const fs::path root = dir.path() / "home";
  fs::create_directories(root / "identity" / "registry");
  fs::create_directories(root / "tracked");
  std::ofstream(root / "identity" / "subnet.json") << "{}";
  std::ofstream(root / "identity" / "registry" / "lab.json") << "{}";
  std::ofstream(root / "tracked" / "x") << "x";
  std::ofstream(outside.path() / "target") << "t";
  fs::create_symlink(outside.path() / "target", root / "identity" / "link");
  std::ofstream(root / "mine") << "m";
  ASSERT_EQ(::chown((root / "mine").c_str(), 1234, 1234), 0);

  const fs::path skip[] = {"tracked"};
  give_root_files_to({kNobody, kNobody}, root, skip);
  for (const fs::path& p : {root, root / "identity", root / "identity" / "subnet.json", root / "identity" / "registry",
                           root / "identity" / "registry" / "lab.json", root / "identity" / "link"})
    EXPECT_EQ(owner_of(p), kNobody) << p;
  EXPECT_EQ(owner_of(outside.path() / "target"), 0u) << "a link is not followed";
  EXPECT_EQ(owner_of(root / "tracked" / "x"), 0u) << "skipped folder";
  EXPECT_EQ(owner_of(root / "mine"), 1234u) << "only root's entries change";
}

}  // namespace
}  // namespace kyt::platform
