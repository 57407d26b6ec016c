#include "kyt-platform/record_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kyt-platform/file_lock.h"
#include "kyt-platform/runtime_dir.h"
#include "test-support/fifo_reader_guard.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;

// Makes a listening-free socket file at `path`; the descriptor stays open
// for the test's life so the file is what a daemon's socket would be.
int make_socket_file(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

struct Place {
  const char* what;
  std::function<void(const fs::path&)> make;
  // What read_record says with links refused, then followed: the text, or
  // "NotFound", or the message's end.
  std::string refused;
  std::string followed;
};

TEST(RecordFile, EveryKindOfFileInARecordsPlaceAnswersAtOnce) {
  testing::TempDir dir;
  testing::write_file(dir / "target", "outside");
  const std::vector<Place> places = {
      {"missing", [](const fs::path&) {}, "NotFound", "NotFound"},
      {"empty", [](const fs::path& p) { testing::write_file(p, ""); }, "", ""},
      {"regular", [](const fs::path& p) { testing::write_file(p, "1234 5678\n"); }, "1234 5678\n", "1234 5678\n"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)",
       "Is a directory (os error 21)"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO, not a regular file",
       "a FIFO, not a regular file"},
      {"socket", [](const fs::path& p) { (void)make_socket_file(p); }, "a socket, not a regular file",
       "a socket, not a regular file"},
      {"device link", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       "a symbolic link, not a regular file", "a character device, not a regular file"},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(dir / "target", p); },
       "a symbolic link, not a regular file", "outside"},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); },
       "a symbolic link, not a regular file", "NotFound"},
  };
  int n = 0;
  for (const Place& place : places) {
    SCOPED_TRACE(place.what);
    const fs::path path = dir / ("record-" + std::to_string(n++));
    place.make(path);
    for (const RecordLinks links : {RecordLinks::Refuse, RecordLinks::Follow}) {
      const std::string& want = links == RecordLinks::Refuse ? place.refused : place.followed;
      PlatformResult<std::string> got;
      if (::access(path.c_str(), F_OK) == 0 && fs::is_fifo(path)) {
        EXPECT_TRUE(testing::returns_without_fifo_writer(path, [&] { got = read_record(path, links); }));
      } else {
        got = read_record(path, links);
      }
      if (want == "NotFound") {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, PlatformErrc::NotFound);
      } else if (got) {
        EXPECT_EQ(*got, want);
      } else {
        EXPECT_TRUE(got.error().message().ends_with(want) || got.error().message().starts_with(want))
            << got.error().message();
        EXPECT_EQ(read_record_or_empty(path, links), "");
      }
    }
  }
}

TEST(RecordFile, FailureTextNamesTheFileAndWhatItIs) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "daemon.sockets").c_str(), 0600), 0);
  auto got = read_record(dir / "daemon.sockets");
  ASSERT_FALSE(got);
  EXPECT_EQ(record_failure_text("cannot read", dir / "daemon.sockets", got.error()),
            "cannot read " + (dir / "daemon.sockets").string() + ": it is a FIFO, not a regular file");
  testing::write_file(dir / "big", std::string(100, 'x'));
  got = read_record(dir / "big", RecordLinks::Refuse, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(record_failure_text("cannot read", dir / "big", got.error()),
            "cannot read " + (dir / "big").string() + ": it is larger than 10 bytes, the most it may hold");
  got = read_record(dir / "none");
  ASSERT_FALSE(got);
  EXPECT_EQ(record_failure_text("cannot read", dir / "none", got.error()),
            "cannot read " + (dir / "none").string() + ": No such file or directory (os error 2)");
}

// A record past its bound, a sparse file of 2 GB among them, is refused
// from its size before it is read, and the failure says so.
TEST(RecordFile, AFilePastItsBoundIsRefusedBeforeItIsRead) {
  testing::TempDir dir;
  const fs::path huge = dir / "node.key";
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
  }
  const auto began = std::chrono::steady_clock::now();
  auto got = read_record(huge);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is_past_size_bound(got.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_EQ(record_failure_text("read", huge, got.error()),
            "read " + huge.string() + ": it is larger than " + std::to_string(kMaxRecordBytes) +
                " bytes, the most it may hold");
  // At the bound it reads; one byte past it does not.
  testing::write_file(dir / "at", std::string(10, 'x'));
  EXPECT_TRUE(read_record(dir / "at", RecordLinks::Refuse, 10));
  testing::write_file(dir / "past", std::string(11, 'x'));
  got = read_record(dir / "past", RecordLinks::Refuse, 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is_past_size_bound(got.error()));
  // What has no size to look at first (a pipe) is held to the bound as it
  // is read.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "0123456789x", 11), 11);
  ::close(ends[1]);
  got = read_open_record(ends[0], 10);
  ::close(ends[0]);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is_past_size_bound(got.error()));
}

// The end of a log: all of a small one; of a large one (a sparse file of
// 2 GB with lines at its end among them) only its last bytes, from the first
// whole line in them, read at once.
TEST(RecordFile, ATailIsTheLastWholeLinesOfALog) {
  testing::TempDir dir;
  struct Case {
    std::string text;
    std::size_t max;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", 10, "a\nb\n"},
      {"", 10, ""},
      {"first\nsecond\nthird\n", 12, "third\n"},          // the last 12 bytes begin inside "second"
      {"first\nsecond\nthird\n", 13, "second\nthird\n"},  // the byte before the last 13 ends a line
      {"no line end at all", 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    testing::write_file(dir / "log", c.text);
    auto got = read_record_tail(dir / "log", RecordLinks::Refuse, c.max);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.tail);
  }
  const fs::path huge = dir / "history.log";
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    const std::string end = "\nlast one\n";
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), off_t{2} << 30), static_cast<ssize_t>(end.size()));
    ::close(fd);
  }
  const auto began = std::chrono::steady_clock::now();
  auto got = read_record_tail(huge, RecordLinks::Refuse, 1 << 20);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "last one\n");  // the zeros before it are one line cut by the start
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_record_tail(dir / "fifo", RecordLinks::Refuse, 10));
}

// Appending to a log or ledger: a FIFO there is set aside and a fresh file
// made, without waiting for a reader; a link or a folder is refused.
TEST(RecordFile, AppendingNeverWaitsAndNeverFollowsALink) {
  testing::TempDir dir;
  const fs::path log = dir / "daemon.stderr.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  int fd = -1;
  EXPECT_TRUE(testing::returns_without_fifo_writer(log, [&] { fd = open_append_file(log, 0600); }));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "line\n", 5), 5);
  ::close(fd);
  EXPECT_EQ(testing::read_file(log), "line\n");
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("daemon.stderr.log.damaged-") && entry.is_fifo()) ++aside;
  }
  EXPECT_EQ(aside, 1u);

  fs::create_symlink(dir / "elsewhere", dir / "linked.log");
  EXPECT_EQ(open_append_file(dir / "linked.log", 0600), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  fs::create_directory(dir / "folder.log");
  EXPECT_EQ(open_append_file(dir / "folder.log", 0600), -1);
  EXPECT_EQ(errno, EISDIR);
}

// The daemon's own records: a FIFO or link in the place of its lock or its
// sockets record never makes a looker or a locker wait; a FIFO lock is
// moved aside and a link refused naming what is there.
TEST(RecordFile, LockAndSocketsRecordOfSpecialKindsNeverWait) {
  testing::TempDir dir;
  const fs::path lock = daemon_lock_path(dir.path());
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  bool held = true;
  EXPECT_TRUE(testing::returns_without_fifo_writer(lock, [&] { held = daemon_lock_held(lock); }));
  EXPECT_FALSE(held);
  // The locker moves the FIFO aside and locks a file of its own.
  std::optional<FileLock> fresh;
  EXPECT_TRUE(testing::returns_without_fifo_writer(lock, [&] {
    auto got = FileLock::try_acquire(lock);
    ASSERT_TRUE(got) << got.error().message();
    fresh = std::move(**got);
  }));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("daemon.lock.damaged-") && entry.is_fifo()) ++aside;
  }
  EXPECT_EQ(aside, 1u);
  EXPECT_TRUE(daemon_lock_held(lock));
  fresh.reset();
  fs::remove(lock);
  fs::create_symlink(dir / "elsewhere", lock);
  auto taken = FileLock::try_acquire(lock);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "cannot open lock file " + lock.string() + ": it is a symbolic link");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  fs::remove(lock);

  auto owner = FileLock::acquire(lock);
  ASSERT_TRUE(owner) << owner.error().message();
  const fs::path record = sockets_record_path(dir.path());
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  PlatformResult<std::optional<fs::path>> served;
  EXPECT_TRUE(testing::returns_without_fifo_writer(record, [&] { served = served_runtime_dir(dir.path()); }));
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "cannot read " + record.string() + ": it is a FIFO, not a regular file");
  // The daemon writes the record again in the FIFO's place.
  ASSERT_TRUE(record_runtime_dir(dir.path(), "/run/user/1/kyt"));
  served = served_runtime_dir(dir.path());
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->value_or(""), "/run/user/1/kyt");
}

}  // namespace
}  // namespace kyt::platform
