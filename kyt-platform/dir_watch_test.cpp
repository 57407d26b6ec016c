/*
 * Drives DirWatch on real folders and checks take_changes, lost and whether the descriptor polls
 * readable. The tests act and then look at once, relying on inotify having queued the event by the
 * time the write or rename returns. A table of acts runs first, each in a fresh folder; the other
 * tests cover polling, a moved folder and an absent one.
 */
#include "kyt-platform/dir_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;

// Appends `text` to the file (created when missing).
void append(const fs::path& p, std::string_view text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The zero timeout makes poll report the present state without waiting.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(DirWatch, WakesOnlyForWritesToTheWatchedNames) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> act;
    bool change;
  };
  const Case cases[] = {
      {"write to a watched file", [](const fs::path& d) { append(d / "spool.db-wal", "x"); }, true},
      {"write to another file", [](const fs::path& d) { append(d / "session.log", "x"); }, false},
      {"create without writing",
       [](const fs::path& d) {
         // The name is watched, but opening, creating and closing are events the mask does not ask
         // for.
         int fd = ::open((d / "spool.db-wal").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ::close(fd);
       },
       false},
      {"rename onto a watched name",
       [](const fs::path& d) {
         // Writing tmp queues an event whose name is on no list; the move onto spool.db is what
         // makes the result true.
         append(d / "tmp", "x");
         fs::rename(d / "tmp", d / "spool.db");
       },
       true},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    auto watch = DirWatch::open(dir.path(), {"spool.db", "spool.db-wal"});
    ASSERT_TRUE(watch) << watch.error().message();
    EXPECT_FALSE(watch->take_changes()) << c.what;
    c.act(dir.path());
    EXPECT_EQ(watch->take_changes(), c.change) << c.what;
    // Everything queued was taken.
    EXPECT_FALSE(readable(watch->fd())) << c.what;
    EXPECT_FALSE(watch->lost()) << c.what;
  }
}

TEST(DirWatch, ReadableWhileChangesWaitAndLostWithItsFolder) {
  testing::TempDir dir;
  const fs::path folder = dir / "perch";
  fs::create_directory(folder);
  auto watch = DirWatch::open(folder, {"spool.db"});
  ASSERT_TRUE(watch);
  EXPECT_FALSE(readable(watch->fd()));
  append(folder / "spool.db", "x");
  EXPECT_TRUE(readable(watch->fd()));
  EXPECT_TRUE(watch->take_changes());

  // The watch follows the folder, not its path, so the move arrives as an event.
  fs::rename(folder, dir / "moved");
  EXPECT_TRUE(watch->take_changes());
  EXPECT_TRUE(watch->lost());
}

TEST(DirWatch, AMissingFolderIsAnError) {
  testing::TempDir dir;
  EXPECT_FALSE(DirWatch::open(dir / "absent", {"spool.db"}));
}

}  // namespace
}  // namespace kyt::platform
