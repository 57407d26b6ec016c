#include <gtest/gtest.h>
#include <unistd.h>

#include "kyt-store/perch_store.h"
#include "kyt/endpoint/run.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

using Names = std::vector<std::string>;

TEST(OrderByPreference, PreferredFirstEachNameOnce) {
  struct Case {
    Names candidates, preferences, want;
  };
  for (const Case& c : std::vector<Case>{
           {{"b", "a", "c"}, {"c", "x", "c", "a"}, {"c", "a", "b"}},
           {{"b", "b", "a"}, {}, {"b", "a"}},
           {{}, {"a"}, {}},
           {{"A", "a"}, {"a"}, {"a", "A"}},
       }) {
    EXPECT_EQ(order_by_preference(c.candidates, c.preferences), c.want);
  }
}

// A run over an existing record marks it as its own spawn, and active,
// whatever an earlier program's end or a shutdown left there, and puts that back when its spawn
// fails, unless the record moved on meanwhile.
TEST(SpawnMark, AnExistingRecordIsMarkedAsThisRunsSpawnAndPutBackUnlessTakenOver) {
  kyt::testing::TempDir dir;
  const std::filesystem::path perch = dir.path() / "ep";
  std::filesystem::create_directories(perch);
  store::InfoJson old = store::InfoJson::new_record("ep", "1", 1, "", "live_agent");
  old.status = "offline";
  old.rest_state = "suspended";  // as a shutdown leaves it
  old.dormant_since_ms = 5;
  ASSERT_TRUE(store::write_info_json(perch, old));

  const auto mark = mark_spawning(perch, "echoer");
  ASSERT_TRUE(mark);
  auto info = store::read_info_json(perch);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, std::optional<std::string>("unbound"));
  EXPECT_EQ(info->pid.number(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_NE(info->started, "1") << "an earlier start would not cover this process";
  EXPECT_EQ(info->rest_state, std::optional<std::string>("active")) << "a run brings the endpoint back";
  EXPECT_EQ(info->dormant_since_ms, std::nullopt);
  EXPECT_EQ(info->adapter, std::optional<std::string>("echoer"))
      << "a record `kyt ready` made names no adapter; the program runs under this one";
  unmark_spawning(perch, *mark);
  EXPECT_EQ(store::read_info_json(perch), old);

  // A harness that bound meanwhile keeps its record.
  const auto again = mark_spawning(perch, "echoer");
  ASSERT_TRUE(again);
  ASSERT_TRUE(store::set_info_status(perch, "online"));
  unmark_spawning(perch, *again);
  EXPECT_EQ(store::read_info_json(perch)->status, std::optional<std::string>("online"));

  EXPECT_EQ(mark_spawning(dir.path() / "none", "echoer"), std::nullopt);
}

// The adapter a run records: its own, unless the record names a profile of
// that very adapter.
TEST(SpawnMark, TheRunsAdapterIsRecordedAProfileOfItKept) {
  struct Case {
    std::optional<std::string> recorded;
    std::string run, want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "echoer", "echoer"},
           {"other", "echoer", "echoer"},
           {"echoer:fast", "echoer", "echoer:fast"},
           {"echoer:fast", "echoer:slow", "echoer:slow"},
           {"echoerx:fast", "echoer", "echoer"},
       }) {
    kyt::testing::TempDir dir;
    const std::filesystem::path perch = dir.path() / "ep";
    std::filesystem::create_directories(perch);
    store::InfoJson old = store::InfoJson::new_record("ep", "1", 1, "", "ready_agent");
    old.adapter = c.recorded;
    ASSERT_TRUE(store::write_info_json(perch, old));
    ASSERT_TRUE(mark_spawning(perch, c.run));
    EXPECT_EQ(store::read_info_json(perch)->adapter, std::optional<std::string>(c.want))
        << c.recorded.value_or("(none)") << " run as " << c.run;
  }
}

}  // namespace
}  // namespace kyt::cli
