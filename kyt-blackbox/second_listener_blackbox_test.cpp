// A second `kyt ready` of an id a first one listens on: the first is told
// that the id was taken, and once the second ends (killed, so it gives
// nothing back) the first has the id again: every listing shows it live
// and a send reaches it directly.
#include <gtest/gtest.h>

#include <string>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt {
namespace {

// The row of `id` in `kyt endpoint list`'s local table lists it ONLINE,
// and `kyt daemon status` names it ready and alive.
bool listed_live(const testing::KytEnv& kyt, const std::string& id) {
  const auto list = kyt.run({"endpoint", "list"});
  bool online = false;
  for (const std::string& line : testing::lines_of(list.out))
    if (line.find(" " + id + " ") != std::string::npos && line.find("ONLINE") != std::string::npos) online = true;
  const auto status = kyt.run({"daemon", "status"});
  return online && status.out.find("ready=true alive=true") != std::string::npos;
}

class SecondListener : public testing::KytTest {};

TEST_F(SecondListener, WhenItEndsTheFirstHasTheIdAgainAndIsToldOfBoth) {
  cli::test::BackgroundKyt first(kyt, {"ready", "twice"}, kyt.root() / "first");
  ASSERT_TRUE(first.wait_err("READY:twice\n")) << first.err();
  ASSERT_TRUE(testing::eventually([&] { return listed_live(kyt, "twice"); }));
  {
    cli::test::BackgroundKyt second(kyt, {"ready", "twice"}, kyt.root() / "second");
    ASSERT_TRUE(second.wait_err("READY:twice\n")) << second.err();
    EXPECT_TRUE(first.wait_err("  note: twice was taken by another listener on this machine (pid " +
                               std::to_string(second.pid()) + ")"))
        << first.err();
    auto to_second = kyt.run({"send", "twice", "--from", "x1"}, {}, "to the second");
    EXPECT_EQ(to_second.err, "SENT:twice\n") << to_second.describe();
    EXPECT_TRUE(second.wait_out("to the second")) << second.out();
    second.kill();
  }
  EXPECT_TRUE(first.wait_err("  note: twice is back on this listener")) << first.err();
  EXPECT_TRUE(testing::eventually([&] { return listed_live(kyt, "twice"); }))
      << kyt.run({"endpoint", "list"}).out << kyt.run({"daemon", "status"}).out;
  auto to_first = kyt.run({"send", "twice", "--from", "x1"}, {}, "to the first");
  EXPECT_EQ(to_first.err, "SENT:twice\n") << to_first.describe();
  EXPECT_TRUE(first.wait_out("to the first")) << first.out();
  EXPECT_EQ(first.out().find("to the second"), std::string::npos) << first.out();
}

}  // namespace
}  // namespace kyt
