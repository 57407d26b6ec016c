#include "kyt-platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;

// Every name in `dir` other than the given ones.
std::vector<std::string> others(const fs::path& dir, std::initializer_list<std::string> known) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (std::find(known.begin(), known.end(), n) == known.end()) names.push_back(n);
  }
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicFile, WritesReplacesAndSetsModes) {
  testing::TempDir dir;
  auto target = dir / "store.json";
  for (bool durable : {false, true}) {
    ASSERT_TRUE(write_file_atomic(target, "first", durable));
    EXPECT_EQ(testing::read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    ASSERT_TRUE(write_file_atomic(target, "", durable));  // empty contents give an empty file
    EXPECT_EQ(testing::read_file(target), "");
  }
  ASSERT_TRUE(replace_file(dir / "run.sh", "#!/bin/sh\n", 0755));
  EXPECT_EQ(mode_of(dir / "run.sh"), 0755u);
  // The mode is exact whatever the umask, and a looser old file is tightened.
  mode_t old = ::umask(0077);
  ASSERT_TRUE(replace_file_durable(dir / "run.sh", "x", 0644));
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "run.sh"), 0644u);
  ASSERT_TRUE(replace_file(dir / "run.sh", "y"));
  EXPECT_EQ(mode_of(dir / "run.sh"), 0600u);
  EXPECT_TRUE(others(dir.path(), {"store.json", "run.sh"}).empty());
}

// A name as long as a folder entry may be still has room for its
// temporary sibling.
TEST(AtomicFile, ANameOfTheLongestLengthIsWrittenAndLeavesNoTemporary) {
  testing::TempDir dir;
  for (std::size_t length : {240u, 255u}) {
    const std::string name(length, 'L');
    ASSERT_TRUE(replace_file(dir / name, "long")) << length;
    EXPECT_EQ(testing::read_file(dir / name), "long");
    EXPECT_TRUE(others(dir.path(), {name, std::string(240, 'L')}).empty());
  }
}

TEST(AtomicFile, ReplacesASymlinkRatherThanWritingThroughIt) {
  testing::TempDir dir;
  auto elsewhere = dir.write("elsewhere", "keep");
  auto link = dir / "link";
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  ASSERT_TRUE(replace_file(link, "new"));
  EXPECT_EQ(testing::read_file(elsewhere), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_file(link), "new");
}

// Something planted at the name the next temporary file would take (a
// file, a FIFO, a link to a file elsewhere) is passed over untouched: never
// truncated, moved onto the target or waited on.
TEST(AtomicFile, WhatIsPlantedAtTheNextTemporaryNameIsLeftAlone) {
  testing::TempDir dir;
  const fs::path target = dir / "store.json";
  // The name of this process's temporary files, learned from one write.
  std::string seen;
  ASSERT_TRUE(write_file_atomic(target, "first", false, 0600, [&]() -> PlatformResult<void> {
    for (const std::string& n : others(dir.path(), {"store.json"})) seen = n;
    return {};
  }));
  const std::size_t dash = seen.rfind('-');
  ASSERT_NE(dash, std::string::npos) << seen;
  const std::uint64_t next = std::stoull(seen.substr(dash + 1)) + 1;
  auto planted = [&](std::uint64_t k) { return dir / (seen.substr(0, dash + 1) + std::to_string(k)); };
  const fs::path elsewhere = dir.write("elsewhere", "not kyt's");
  dir.write(planted(next).filename().string(), "planted");
  ASSERT_EQ(::mkfifo(planted(next + 1).c_str(), 0600), 0);
  fs::create_symlink(elsewhere, planted(next + 2));

  ASSERT_TRUE(replace_file(target, "second"));
  EXPECT_EQ(testing::read_file(target), "second");
  EXPECT_EQ(testing::read_file(planted(next)), "planted");
  EXPECT_TRUE(fs::is_fifo(planted(next + 1)));
  EXPECT_TRUE(fs::is_symlink(planted(next + 2)));
  EXPECT_EQ(testing::read_file(elsewhere), "not kyt's");
}

TEST(AtomicFile, FailedRenameKeepsTargetAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto target = dir / "busy";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  auto r = write_file_atomic(target, "data", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().os_error, 0);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_TRUE(others(dir.path(), {"busy"}).empty());
}

TEST(AtomicFile, FailedWriteKeepsTargetAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto target = dir.write("t", "old");
  pid_t pid = ::fork();
  if (pid == 0) {
    // A file size limit makes the write itself fail with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_file_atomic(target, "much longer than four bytes", false);
    ::_exit(!r && r.error().os_error == EFBIG ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_TRUE(others(dir.path(), {"t"}).empty());
}

TEST(AtomicFile, ErrorsReadLikeOsErrors) {
  testing::TempDir dir;
  auto r = replace_file(dir / "missing-folder" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, PlatformErrc::NotFound);
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(replace_file(dir.path() / "", "x").error().code, PlatformErrc::InvalidInput);
}

TEST(AtomicFile, ConcurrentWritersNeverShowAMixture) {
  testing::TempDir dir;
  auto target = dir / "shared";
  const std::string a(100000, 'a'), b(100000, 'b');
  ASSERT_TRUE(replace_file(target, a));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto s = testing::read_file(target);
      if (s != a && s != b) ++bad;
    }
  });
  std::thread w1([&] { for (int i = 0; i < 200; ++i) (void)replace_file(target, a); });
  std::thread w2([&] { for (int i = 0; i < 200; ++i) (void)replace_file(target, b); });
  w1.join();
  w2.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(others(dir.path(), {"shared"}).empty());
}

}  // namespace
}  // namespace kyt::platform
