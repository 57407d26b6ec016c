#include "kyt-platform/file_lock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "kyt-platform/lock_holders.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

// Reads one byte from `fd`; false at end of file.
bool read_byte(int fd, char& c) { return ::read(fd, &c, 1) == 1; }

TEST(FileLock, ExcludesWithinOneProcessAndIsReleased) {
  testing::TempDir dir;
  auto path = dir / "x.lock";
  auto a = FileLock::acquire(path);
  ASSERT_TRUE(a) << a.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto b = FileLock::try_acquire(path);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_value()) << "a second open of the lock file got the lock";

  FileLock moved = std::move(*a);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(FileLock::try_acquire(path)->has_value());
  moved.release();
  auto c = FileLock::try_acquire(path);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->has_value());
}

TEST(FileLock, TwoProcessesContend) {
  testing::TempDir dir;
  auto path = dir / "x.lock";
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    char c;
    auto held = FileLock::acquire(path);
    if (!held) ::_exit(10);
    (void)!::write(to_parent[1], "L", 1);  // holding
    if (!read_byte(to_child[0], c)) ::_exit(11);
    ::_exit(0);  // the lock goes with the process
  }
  char c = 0;
  ASSERT_TRUE(read_byte(to_parent[0], c));
  ASSERT_EQ(c, 'L');
  auto busy = FileLock::try_acquire(path);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value()) << "both processes hold the lock";

  // A blocking acquire waits for the child, which lets go once told to.
  (void)!::write(to_child[1], "go", 1);
  auto mine = FileLock::acquire(path);
  ASSERT_TRUE(mine) << mine.error().message();
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST(FileLock, BlockingAcquireWaitsForTheHolder) {
  testing::TempDir dir;
  auto path = dir / "x.lock";
  auto held = FileLock::acquire(path);
  ASSERT_TRUE(held);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = FileLock::acquire(path);  // blocks until the parent lets go
    (void)!::write(ready[1], lock ? "G" : "E", 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  // The child cannot have the lock while we hold it.
  pollfd p{ready[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "the child got a held lock";
  held->release();
  char c = 0;
  ASSERT_TRUE(read_byte(ready[0], c));
  EXPECT_EQ(c, 'G');
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
}

// A holder that removes its lock file lets go of it: one that waited on the
// removed file takes the lock on a file at the path again, so it and a
// later comer never both hold the name.
TEST(FileLock, ARemovedLockFileIsNeverHeldTwice) {
  testing::TempDir dir;
  auto path = dir / "x.lock";
  auto held = FileLock::acquire(path);
  ASSERT_TRUE(held);
  std::promise<bool> got;
  std::thread waiter([&] {
    auto lock = FileLock::acquire(path);  // opens the file about to go, and waits
    if (!lock) return got.set_value(false);
    got.set_value(true);
    // Held until the looks below are done.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held->remove();
  EXPECT_FALSE(held->held());
  ASSERT_TRUE(got.get_future().get());
  EXPECT_TRUE(std::filesystem::exists(path)) << "the waiter holds a file nobody else opens";
  auto later = FileLock::try_acquire(path);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->has_value()) << "a later comer got the lock the waiter holds";
  waiter.join();

  // A lock file that is no longer the holder's is left alone.
  auto mine = FileLock::acquire(path);
  ASSERT_TRUE(mine);
  std::filesystem::remove(path);
  auto other = FileLock::acquire(path);
  ASSERT_TRUE(other);
  mine->remove();
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A folder lock is a second open of the folder: it excludes another holder
// in this very process, and leaves nothing behind in the folder.
TEST(FileLock, FolderLockExcludesAndCreatesNothing) {
  testing::TempDir dir;
  const auto folder = dir / "perch";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  auto held = FileLock::acquire_folder(folder);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  std::promise<bool> second;
  auto got = second.get_future();
  std::thread waiter([&] { second.set_value(FileLock::acquire_folder(folder).has_value()); });
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "a second holder got a held folder lock";
  held->release();
  EXPECT_TRUE(got.get());
  waiter.join();

  auto missing = FileLock::acquire_folder(dir / "no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, PlatformErrc::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

TEST(FileLock, MissingFolderIsAnError) {
  testing::TempDir dir;
  auto r = FileLock::acquire(dir / "no/such/x.lock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, PlatformErrc::NotFound);
  EXPECT_FALSE(FileLock::try_acquire(dir / "no/such/x.lock"));
}

// A bounded wait for a folder's lock gives up once the bound passed while
// another holds it, and /proc/locks names that holder; once it lets go, the
// wait takes the lock well before its bound.
TEST(FileLock, AWaitForAFolderWithinABoundGivesUpAndNamesTheHolder) {
  testing::TempDir dir;
  auto held = FileLock::acquire_folder(dir.path());
  ASSERT_TRUE(held);
  const auto began = std::chrono::steady_clock::now();
  auto missed = FileLock::acquire_folder_within(dir.path(), std::chrono::milliseconds(300));
  ASSERT_TRUE(missed);
  EXPECT_FALSE(missed->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  EXPECT_EQ(flock_holders(dir.path()), std::vector<Pid>{static_cast<Pid>(::getpid())});
  EXPECT_TRUE(flock_holders(dir.path() / "missing").empty());

  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held->release();
  });
  const auto again = std::chrono::steady_clock::now();
  auto got = FileLock::acquire_folder_within(dir.path(), std::chrono::seconds(60));
  let_go.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kyt::platform
