/*
 * Tests the small psyche helpers together with the strike counting of turn_strikes. The perch
 * tests write an info.json under a scoped environment, call a helper and read the store again to
 * see its effect. Two pieces of state outlive a single call: the keys warn_once has seen, which
 * its test resets, and the strike budget variable, which the last test sets and finally unsets.
 */
#include "kyt-psyche/psyche_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kyt-psyche/turn_strikes.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "test-support/kyt_env.h"

namespace kyt::psyche {
namespace {

namespace fs = std::filesystem;

// Slashes are unified but letter case is not, so "c:\work" is outside "C:\work". "C:\work2" starts
// with the base, yet the character after those seven is '2' and not a slash, so it is outside too.
TEST(PathIsWithin, ComparesNormalisedTexts) {
  struct Case {
    std::string_view path, base;
    bool within;
  } cases[] = {
      {"C:\\work\\proj", "C:\\work", true}, {"C:\\work2", "C:\\work", false}, {"C:\\work\\", "C:\\work", true},
      {"/any/path", "", false},             {"c:\\work", "C:\\work", false},  {"/a/b", "/a/b/", true},
      {"/a/bc", "/a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_is_within(c.path, c.base), c.within) << c.path << " in " << c.base;
}

// Repeatable in one process: the keys earlier runs saw are forgotten first.
TEST(WarnOnce, PrintsTheFirstLineOfAKeyOnly) {
  forget_warnings();
  ::testing::internal::CaptureStderr();
  warn_once("support-test:a", "first");
  // Dropped because the key was seen, although the text differs; the key alone decides.
  warn_once("support-test:a", "second");
  warn_once("support-test:b", "other");
  // After this the first key counts as new, which is why "again" is printed.
  forget_warnings();
  warn_once("support-test:a", "again");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "first\nother\nagain\n");
}

class PerchHelpers : public kyt::testing::KytTest {
 protected:
  kyt::testing::ScopedEnv scope = kyt.enter();
  // Makes a perch with a minimal info.json. `extra` is pasted in before the closing brace, so it
  // must begin with a comma.
  fs::path perch(std::string_view id, std::string_view extra = "") {
    const fs::path dir = store::perch_dir(id);
    fs::create_directories(dir);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a test reads it.
    std::ofstream(dir / "info.json") << R"({"id":")" << id
                                     << R"(","started":"1","pid":0,"session_id":"s","state":"live_agent")" << extra
                                     << "}";
    return dir;
  }
};

TEST_F(PerchHelpers, MoreDoneMarkerIsTakenOnceAndAnUnremovableOneBuysNothing) {
  perch("ag");
  EXPECT_FALSE(take_more_done_marker("ag"));
  std::ofstream(store::more_done_marker_path("ag")).flush();
  EXPECT_TRUE(take_more_done_marker("ag"));
  EXPECT_FALSE(take_more_done_marker("ag"));
  // unlink does not remove a directory, so the marker stays and both calls below give false.
  fs::create_directory(store::more_done_marker_path("ag"));
  EXPECT_FALSE(take_more_done_marker("ag"));
  EXPECT_FALSE(take_more_done_marker("ag"));
}

TEST_F(PerchHelpers, HomeSubnetOrLocal) {
  perch("plain");
  perch("blank", R"(,"home_subnet":"")");
  perch("lab", R"(,"home_subnet":"lab")");
  EXPECT_EQ(perch_field_or_local("plain"), "local");
  EXPECT_EQ(perch_field_or_local("blank"), "local");
  // This id has no perch directory at all, so an info.json that cannot be read falls back like an
  // empty field.
  EXPECT_EQ(perch_field_or_local("missing"), "local");
  EXPECT_EQ(perch_field_or_local("lab"), "lab");
  mark_perch_offline(store::perch_dir("lab"));
  EXPECT_EQ(store::read_info_json(store::perch_dir("lab"))->status, "offline");
}

// One leading plus and leading zeros are accepted. 4294967295 is the largest budget that fits; one
// more, zero, spaces, a minus, letters or invalid UTF-8 all give the default 3.
TEST(StrikeBudget, OnlyPlainDigitsCount) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint32_t budget;
  } cases[] = {
      {"+5", 5}, {"05", 5},    {"1", 1},     {"4294967295", 4294967295u}, {std::nullopt, 3},
      {"", 3},   {"+", 3},     {"0", 3},     {" 5", 3},                   {"5 ", 3},
      {"-5", 3}, {"5a", 3},    {"4294967296", 3}, {"\xff", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_strike_budget(c.value), c.budget) << c.value.value_or("<unset>");
}

TEST_F(PerchHelpers, StrikesPrintCountAndRecordTheSpentBudget) {
  const fs::path dir = perch("ag");
  PsycheHost host;
  host.endpoint_id = "ag";
  const TurnVerdict fail{TurnVerdict::Kind::Failed, "turn: boom"};
  const TurnVerdict ok{TurnVerdict::Kind::Succeeded, {}};
  std::uint32_t strikes = 0;
  // Reads the file anew at each call; an empty result means no readable info or no recorded error.
  auto attempts = [&]() -> std::optional<std::uint32_t> {
    auto info = store::read_info_json(dir);
    if (!info || !info->psyche_host_error) return std::nullopt;
    return info->psyche_host_error->attempts;
  };

  ::setenv(kStrikeBudgetVariable, "x", 1);  // unusable: the default 3
  ::testing::internal::CaptureStderr();
  // The third failure spends the budget, writes the record and resets the count, so the fourth
  // prints strike 1/3 again.
  for (int i = 0; i < 4; ++i) record_psyche_turn_failure(host, strikes, fail);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "PSYCHE_TURN_FAIL:ag (strike 1/3): turn: boom\nPSYCHE_TURN_FAIL:ag (strike 2/3): turn: boom\n"
            "PSYCHE_TURN_FAIL:ag (strike 3/3): turn: boom\nPSYCHE_TURN_FAIL:ag (strike 1/3): turn: boom\n");
  // Counts the records written, not the failures: four failures made one record.
  EXPECT_EQ(attempts(), 1u);
  EXPECT_EQ(store::read_info_json(dir)->psyche_host_error->reason,
            "psyche per-event turn failed 3x consecutively: turn: boom");

  // A success clears the count and the record.
  record_psyche_turn_failure(host, strikes, ok);
  // The fourth failure had left the count at 1.
  EXPECT_EQ(strikes, 0u);
  EXPECT_EQ(attempts(), std::nullopt);

  // Read again at every failure: budget 1 records each failure.
  ::setenv(kStrikeBudgetVariable, "1", 1);
  ::testing::internal::CaptureStderr();
  record_psyche_turn_failure(host, strikes, fail);
  record_psyche_turn_failure(host, strikes, fail);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "PSYCHE_TURN_FAIL:ag (strike 1/1): turn: boom\nPSYCHE_TURN_FAIL:ag (strike 1/1): turn: boom\n");
  // With a budget of 1 both failures write a record, and the success before them had removed the
  // old one, so the number is 2 and not 3.
  EXPECT_EQ(attempts(), 2u);
  ::unsetenv(kStrikeBudgetVariable);
}

}  // namespace
}  // namespace kyt::psyche
