// The operations on one endpoint id take turns: each, on the real binary,
// waits while the id's turn is held from outside (as another operation
// holds it), and has done nothing of its own meanwhile. A send held so is
// EndpointPurge.ASendHeldByAPurgeFindsNoPerchAndMakesNothingAgain.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-store/endpoint_turn.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/lock_waiters.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;

class EndpointTurn : public testing::KytTest {
 protected:
  fs::path perch(const std::string& id) const { return kyt.kyt_home() / "ulkery" / id; }
  bool listening(const std::string& id) const {
    return testing::has_listener_row(kyt, id) && fs::exists(perch(id) / "ready");
  }
};

TEST_F(EndpointTurn, EachOperationWaitsForTheIdsTurn) {
  const struct {
    const char* name;
    std::string id;                  // its perch, made first
    std::string held;                // the id whose turn is held
    std::vector<std::string> args;   // the operation
    std::function<bool()> untouched;  // true while it waits
    std::string err;                 // its line once the turn is let go
    std::function<bool()> done;      // true once it ran
  } rows[] = {
      {"endpoint stop", "ts1", "ts1", {"endpoint", "stop", "ts1"}, [&] { return listening("ts1"); }, "STOPPED:ts1\n",
       [&] { return !testing::has_listener_row(kyt, "ts1"); }},
      {"rename, the old id's turn", "tr1", "tr1", {"endpoint", "rename", "tr1", "tr1b"},
       [&] { return fs::exists(perch("tr1")) && !fs::exists(perch("tr1b")); }, "renamed tr1 -> tr1b (1 perch(es))\n",
       [&] { return fs::exists(perch("tr1b")) && !fs::exists(perch("tr1")); }},
      {"rename, the new id's turn", "tr2", "tr2b", {"endpoint", "rename", "tr2", "tr2b"},
       [&] { return fs::exists(perch("tr2")) && !fs::exists(perch("tr2b")); }, "renamed tr2 -> tr2b (1 perch(es))\n",
       [&] { return fs::exists(perch("tr2b")) && !fs::exists(perch("tr2")); }},
      // The ready marker and the listener row go in the turn, not before it.
      {"purge", "tp1", "tp1", {"endpoint", "purge", "tp1", "--yes"}, [&] { return listening("tp1"); }, "PURGED:tp1\n",
       [&] { return !fs::exists(perch("tp1")) && !testing::has_listener_row(kyt, "tp1"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::write_perch(kyt, row.id);
    // A listener's row and marker, as one that went away without a stop
    // leaves them (the record reads offline).
    testing::mark_listening(kyt, row.id);
    std::optional<platform::FileLock> turn;
    {
      auto scope = kyt.enter();
      auto taken = store::take_endpoint_turn(row.held);
      ASSERT_TRUE(taken) << taken.error().message();
      turn.emplace(std::move(*taken));
    }
    cli::test::BackgroundKyt op(kyt, row.args, kyt.root() / row.held);
    EXPECT_TRUE(testing::eventually([&] { return op.exited() || testing::someone_waits_on(turn->path()); }))
        << op.err();
    EXPECT_FALSE(op.exited()) << "it did not wait for the turn: " << op.err();
    EXPECT_TRUE(row.untouched()) << "it acted before it had the turn";
    turn->release();
    EXPECT_EQ(op.wait(), 0) << op.err();
    EXPECT_TRUE(op.err().ends_with(row.err)) << op.err();
    EXPECT_TRUE(row.done());
  }
}

}  // namespace
}  // namespace kyt
