#include "kyt-store/cached_store_file.h"

#include <gtest/gtest.h>

#include <string>

#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(CachedStoreFiles, ReadsAllFilesAgainOnlyWhenOneChanged) {
  TempDir dir;
  const fs::path a = dir / "a.json";
  const fs::path b = dir / "b.json";
  write_file(a, "A");
  write_file(b, "B");
  int loads = 0;
  CachedStoreFiles<std::string, 2> files({a, b}, [&](const CachedStoreFiles<std::string, 2>::Paths& paths) {
    ++loads;
    return read_file(paths[0]) + "|" + read_file(paths[1]);
  });
  EXPECT_EQ(files.last(), nullptr);

  EXPECT_EQ(*files.get(), "A|B");
  EXPECT_EQ(*files.get(), "A|B");
  EXPECT_EQ(loads, 1);

  // A change to either file re-reads both, once.
  write_file(b, "B2");
  EXPECT_EQ(*files.get(), "A|B2");
  EXPECT_EQ(*files.get(), "A|B2");
  EXPECT_EQ(loads, 2);

  // last() answers from the kept reading without looking at the files.
  write_file(a, "A22");
  EXPECT_EQ(*files.last(), "A|B2");
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(*files.get(), "A22|B2");

  // A file that goes away is a change too.
  fs::remove(a);
  EXPECT_EQ(*files.get(), "|B2");
  EXPECT_EQ(loads, 4);
}

TEST(CachedStoreFiles, OneFileFormFollowsItsFile) {
  TempDir dir;
  const fs::path f = dir / "one.json";
  int loads = 0;
  CachedStoreFile<std::string> file(f, [&](const fs::path& p) {
    ++loads;
    return read_file(p);
  });
  EXPECT_EQ(file.path(), f);
  EXPECT_EQ(*file.get(), "");  // missing: the loader's empty store
  write_file(f, "x");
  EXPECT_EQ(*file.get(), "x");
  EXPECT_EQ(*file.get(), "x");
  EXPECT_EQ(loads, 2);
}

}  // namespace
}  // namespace kyt::store
