#include "kyt-platform/same_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;

// A hard link is the same file under both names; a symbolic link is the
// file it points to only when links are followed; a missing name or a
// dangling link is never the same file; two files with the same bytes are
// two files.
TEST(SameFile, PathsNameOneFileOnlyWhenDeviceAndInodeMatch) {
  testing::TempDir t;
  const fs::path file = t.write("file", "bytes");
  const fs::path twin = t.write("twin", "bytes");
  fs::create_hard_link(file, t / "hard");
  fs::create_symlink(file, t / "soft");
  fs::create_symlink(t / "gone", t / "dangling");
  const auto Follow = SameFileLinks::Follow;
  const auto NoFollow = SameFileLinks::NoFollow;
  const struct {
    fs::path a, b;
    SameFileLinks links;
    bool want;
  } cases[] = {
      {file, file, NoFollow, true},
      {file, t / "hard", Follow, true},
      {file, t / "hard", NoFollow, true},
      {file, t / "soft", Follow, true},
      {t / "soft", file, Follow, true},
      {file, t / "soft", NoFollow, false},
      {t / "soft", file, NoFollow, false},
      {t / "soft", t / "soft", NoFollow, true},
      {file, twin, Follow, false},
      {file, t / "missing", Follow, false},
      {t / "missing", t / "missing", Follow, false},
      {t / "dangling", t / "dangling", Follow, false},
      {t / "dangling", t / "dangling", NoFollow, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.filename().string() + " ~ " + c.b.filename().string() +
                 (c.links == Follow ? " following links" : " not following links"));
    EXPECT_EQ(same_file(c.a, c.b, c.links), c.want);
    struct stat sa {};
    const int rc = c.links == Follow ? ::stat(c.a.c_str(), &sa) : ::lstat(c.a.c_str(), &sa);
    if (rc == 0) {
      EXPECT_EQ(same_file(sa, c.b, c.links), c.want);
    }
  }
}

// An open descriptor stays its file after the name is moved away from it:
// the name then is another file (or none).
TEST(SameFile, OpenFileAndNameTellAReplacedName) {
  testing::TempDir t;
  const fs::path name = t.write("log", "old");
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat open_file {};
  ASSERT_EQ(::fstat(fd, &open_file), 0);
  EXPECT_TRUE(same_file(open_file, name));
  fs::rename(name, t / "log.1");
  EXPECT_FALSE(same_file(open_file, name));
  t.write("log", "new");
  EXPECT_FALSE(same_file(open_file, name));
  struct stat moved {};
  ASSERT_EQ(::stat((t / "log.1").c_str(), &moved), 0);
  EXPECT_TRUE(same_file(open_file, moved));
  ::close(fd);
}

}  // namespace
}  // namespace kyt::platform
