// `kyt rc` started with its standard input closed: the closed input reads as
// an empty one, so rc ends at once and types nothing into the program (a
// socket it opened on the free descriptor 0 would otherwise be read as the
// input, and the daemon's own traffic typed into the program).
#include <gtest/gtest.h>

#include <filesystem>

#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "test-support/eventually.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ClosedInput : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override { start_daemon(); }
};

TEST_F(ClosedInput, RcWithStandardInputClosedEndsAndTypesNothing) {
  if (!started_) return;
  const fs::path got = kyt.root() / "got.txt";
  ASSERT_TRUE(host_script("s1", "stty raw -echo; exec cat >'" + got.string() + "'"));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(got); }));

  testing::ProcessOptions options;
  options.env = testing::apply_env(testing::clean_env(), kyt.overrides());
  options.timeout = 30s;
  auto r = testing::run_process({"/bin/sh", "-c", "exec \"$0\" rc s1 <&-", testing::kyt_binary().string()}, options);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.out.ends_with("[detached — 's1' still running]\n")) << r.out;

  // Anything typed went in before a marker piped afterwards (taking control
  // from the first attach, which may not have let go of it yet).
  auto marker = kyt.run({"rc", "s1", "--take"}, {}, std::string("END"));
  ASSERT_TRUE(marker.exited_with(0)) << marker.describe();
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(got).find("END") != std::string::npos; }));
  EXPECT_EQ(testing::read_file(got), "END");
}

}  // namespace
}  // namespace kyt
