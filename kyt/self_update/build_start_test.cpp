#include "kyt/self_update/build_start.h"

#include <gtest/gtest.h>

#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A build starts when its `--version` ends with status 0 within the bound;
// each other end is told, and the copy it ran from is gone after.
TEST(BuildStart, ABuildStartsOnlyWhenItsVersionEndsWell) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"ends well", "#!/bin/sh\n[ \"$1\" = --version ] || exit 9\necho kyt 0.31.0\n", std::nullopt},
      {"fails", "#!/bin/sh\nexit 3\n", "exited with status 3"},
      {"crashes", "#!/bin/sh\nkill -SEGV $$\n", "was ended by a signal"},
      {"hangs", "#!/bin/sh\nexec sleep 30\n", "did not end within 300ms"},
      {"no interpreter", "#!/nonexistent/sh\n", "could not be started: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    EXPECT_EQ(build_start_failure(dir.path() / "kyt", c.bytes, 300ms), c.failure);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace kyt::cli
