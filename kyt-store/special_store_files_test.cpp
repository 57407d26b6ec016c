// Stores of the data home with a FIFO in their place: every reader answers
// at once (never waiting for a writer) and names what it found.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "kyt-store/daemon_settings.h"
#include "kyt-store/read_text_file.h"
#include "kyt-store/sqlite_db.h"
#include "test-support/fifo_reader_guard.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

struct Reader {
  const char* name;
  // What the reader says of the file at the path (its problem or error).
  std::function<std::string(const fs::path&)> read;
};

TEST(SpecialStoreFiles, AFifoInPlaceOfAStoreIsNamedWithoutWaiting) {
  testing::TempDir dir;
  const std::vector<Reader> readers = {
      {"settings", [](const fs::path& p) { return read_daemon_config(p).problem; }},
      {"text", [](const fs::path& p) { return read_text_file(p).error().message(); }},
      {"database", [](const fs::path& p) { return Database::open(p).error().message(); }},
      {"database read", [](const fs::path& p) { return open_existing_db(p).error().message(); }},
  };
  int n = 0;
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    const fs::path path = dir / ("store-" + std::to_string(n++));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string said;
    EXPECT_TRUE(testing::returns_without_fifo_writer(path, [&] { said = reader.read(path); }));
    EXPECT_NE(said.find(path.string()), std::string::npos) << said;
    EXPECT_NE(said.find("a FIFO, not a regular file"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_fifo(path));
  }
}

}  // namespace
}  // namespace kyt::store
