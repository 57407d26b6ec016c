/*
 * Exercises the store file functions on real files in a temporary folder, with a small record type
 * as the store. The tests go from plain reads to saves, set-aside copies and refusals, and end
 * with several processes updating one file. Damage is made by writing bad bytes straight to the
 * path, past the save functions, and results are checked both through the returned state and by
 * looking at the folder. Each test has its own folder, so copies left by one are not counted by
 * another.
 */
#include "kyt-store/json_store_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The smallest store that can still fail to decode: valid JSON whose "names" is not an array of
// strings counts as damaged.
struct Counter {
  std::vector<std::string> names;
  bool operator==(const Counter&) const = default;
};
inline auto json_schema(json::For<Counter>) { return json::record("Counter", json::def("names", &Counter::names)); }

std::vector<fs::path> damaged_copies(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  // Throws if the folder does not exist, so call it only after something was written there.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".damaged-")) out.push_back(e.path());
  return out;
}

TEST(JsonStoreFile, ReadReportsWhatItFound) {
  TempDir dir;
  EXPECT_EQ(read_json_store<Counter>(dir / "none.json").state, StoreFileState::Absent);
  auto ok = read_json_store<Counter>(dir.write("ok.json", R"({"names":["a"]})"));
  EXPECT_EQ(ok.state, StoreFileState::Ok);
  EXPECT_EQ(ok.store.names, std::vector<std::string>{"a"});
  // Well-formed JSON of the wrong shape is Damaged too, and the decoder has to say why.
  auto bad = read_json_store<Counter>(dir.write("bad.json", R"({"names":5})"));
  EXPECT_EQ(bad.state, StoreFileState::Damaged);
  EXPECT_FALSE(bad.problem.empty());
  // The lone byte e9 starts a three-byte UTF-8 sequence that the quote after it breaks, so the
  // file is refused before any JSON decoding.
  EXPECT_EQ(read_json_store<Counter>(dir.write("latin1.json", "{\"names\":[\"\xe9\"]}")).state,
            StoreFileState::Damaged);
  fs::create_directories(dir / "folder.json");
  // A folder at the path exists but cannot be read as a file, which gives Unreadable without
  // depending on permissions, which root would bypass.
  EXPECT_EQ(read_json_store<Counter>(dir / "folder.json").state, StoreFileState::Unreadable);
}

TEST(JsonStoreFile, SaveCreatesFoldersWritesPrivateFileAndMovesDamagedFileAside) {
  TempDir dir;
  const fs::path path = dir / "a" / "b" / "s.json";
  ASSERT_TRUE(save_json_store(path, Counter{{"x"}}, {}));
  // The pretty text has no line feed at its end.
  EXPECT_EQ(read_file(path), "{\n  \"names\": [\n    \"x\"\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  dir.write("a/b/s.json", "{ not json");
  // The save succeeds although the old file is damaged, because default options do not fail
  // closed.
  ASSERT_TRUE(save_json_store(path, Counter{{"y"}}, {}));
  auto copies = damaged_copies(path.parent_path(), "s.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), "{ not json");
  EXPECT_EQ(read_json_store<Counter>(path).store.names, std::vector<std::string>{"y"});

  // The copy is found again by its stamp; other names in the folder are not copies.
  dir.write("a/b/t.json.damaged-12x", "");
  // Here the mark stands at the start, leaving no original name, while the "12x" above is not all
  // digits.
  dir.write("a/b/.damaged-5", "");
  const auto found = set_aside_copies(path.parent_path(), 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].original, path);
  EXPECT_EQ(found[0].copy, copies[0]);
  // The bound is inclusive, so one millisecond past the stamp is the first value that leaves the
  // copy out.
  EXPECT_TRUE(set_aside_copies(path.parent_path(), found[0].unix_ms + 1).empty());
}

// Loading a cache store sets a damaged file aside and says where.
TEST(JsonStoreFile, LoadingACacheSetsADamagedFileAsideAndNamesTheCopy) {
  TempDir dir;
  const fs::path path = dir.write("c.json", "[1,");
  auto loaded = load_json_store_moving_damaged_aside<Counter>(path);
  EXPECT_EQ(loaded.state, StoreFileState::Damaged);
  ASSERT_TRUE(loaded.set_aside);
  EXPECT_EQ(read_file(*loaded.set_aside), "[1,");
  EXPECT_FALSE(fs::exists(path));
  // The file is gone after the first load, so this one finds it absent and has nothing to move.
  EXPECT_FALSE(load_json_store_moving_damaged_aside<Counter>(path).set_aside);
}

TEST(JsonStoreFile, FailClosedAndUnreadableFilesAreNeverReplaced) {
  TempDir dir;
  const fs::path path = dir.write("trust.json", R"({"names":"oops"})");
  const StoreFileOptions closed{.durable = false, .fail_closed = true};
  auto saved = save_json_store(path, Counter{{"y"}}, closed);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, StoreErrc::InvalidData);
  bool called = false;
  // The assignment yields true, so the callable would ask for a save if it ran. The refusal has to
  // come before it is called.
  auto updated = update_json_store<Counter>(path, closed, [&](Counter&) { return called = true; });
  EXPECT_FALSE(updated);
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(path), R"({"names":"oops"})");
  EXPECT_TRUE(damaged_copies(dir.path(), "trust.json").empty());

  fs::create_directories(dir / "dir.json");
  // An unreadable file refuses the save even without fail_closed.
  EXPECT_FALSE(save_json_store(dir / "dir.json", Counter{}, {}));
  EXPECT_TRUE(fs::is_directory(dir / "dir.json"));
}

TEST(JsonStoreFile, UpdateSavesOnlyWhenAskedAndReadsAgainInsideTheLock) {
  TempDir dir;
  const fs::path path = dir / "s.json";
  // An absent file reaches the callable as an empty store, and returning false is a success that
  // writes nothing.
  auto unchanged = update_json_store<Counter>(path, {}, [](Counter&) { return false; });
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  EXPECT_FALSE(fs::exists(path));

  // Eight processes each add their own name many times over: none is lost.
  constexpr int kProcs = 8, kRounds = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int r = 0; r < kRounds; ++r) {
        // Reading again inside the lock is what this relies on: a child working from an earlier
        // read would write back a list without the names added since.
        auto u = update_json_store<Counter>(path, {}, [&](Counter& c) {
          c.names.push_back(std::to_string(p) + "-" + std::to_string(r));
          return true;
        });
        // Children leave with _exit, so they neither run the destructor of the temporary folder
        // nor go on with the remaining tests.
        if (!u) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto names = read_json_store<Counter>(path).store.names;
  // 8 processes times 20 rounds make 160 names; the set below shows that no name was stored twice
  // in place of a lost one.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kProcs * kRounds));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

}  // namespace
}  // namespace kyt::store
