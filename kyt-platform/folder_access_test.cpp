#include "kyt-platform/folder_access.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const std::vector<fs::directory_entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What is there is listed; what is not there (or a file in a folder's
// place) lists as empty; a folder that cannot be opened is named.
TEST(ListFolder, ListsWhatIsThereAndNamesWhatCannotBeOpened) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "full" / "sub");
  std::ofstream(dir.path() / "full" / "a") << "a";
  std::ofstream(dir.path() / "file") << "x";
  fs::create_directory_symlink("loop", dir.path() / "loop");  // cannot be opened, even by root

  const auto full = list_folder(dir.path() / "full");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(names(*full), (std::vector<std::string>{"a", "sub"}));
  for (const char* empty : {"none", "none/deeper", "file", "file/below"}) {
    const auto listed = list_folder(dir.path() / empty);
    ASSERT_TRUE(listed) << empty << ": " << listed.error();
    EXPECT_TRUE(listed->empty()) << empty;
  }
  const auto looped = list_folder(dir.path() / "loop");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "cannot read " + (dir.path() / "loop").string() + ": Too many levels of symbolic links");
}

// A folder this process may not read fails the listing, as does one on the
// way to it it may not enter; it is never an empty listing.
TEST(ListFolder, AFolderThisUserMayNotReadIsNamedNotEmpty) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  testing::TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked / "inner");
  std::ofstream(locked / "kept") << "x";
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(locked.c_str(), 0700);
  // Listed as nobody, in a child (its ids change for good).
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(9);
    const auto mine = list_folder(dir.path());
    if (!mine || mine->size() != 1) ::_exit(1);
    const auto listed = list_folder(locked);
    if (listed || listed.error() != "cannot read " + locked.string() + ": Permission denied") ::_exit(2);
    const auto beyond = list_folder(locked / "inner");
    if (beyond || beyond.error() != "cannot read " + (locked / "inner").string() + ": Permission denied") ::_exit(3);
    if (unreadable_folder(locked) != listed.error()) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace kyt::platform
