/*
 * Runs locate_history with each strategy and compares the lines or the full error text. The table
 * covers the fetcher and the located file with real commands; the native strategy gets its own
 * test, which writes a history.log into a perch and reads it back.
 */
#include "kyt-runtime/history_locate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::runtime {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Passing nullopt leaves the key undeclared, which is how the "declares no" cases are made.
History fetcher(std::optional<std::string> cmd) {
  History h;
  h.strategy = HistoryStrategy::fetcher;
  h.fetcher = std::move(cmd);
  return h;
}
History locate(std::optional<std::string> tmpl, std::optional<std::string> normalize) {
  History h;
  h.strategy = HistoryStrategy::locate_normalize;
  h.locate_template = std::move(tmpl);
  h.normalize_command = std::move(normalize);
  return h;
}

TEST(HistoryLocate, StrategiesAndTheirFailures) {
  kyt::testing::TempDir dir;
  // Bytes that are not UTF-8 reach the normaliser unchanged.
  dir.write("s1.log", "one\n\xff\xfe two\n");
  const std::string folder = dir.path().string();
  // `lines` decides what is expected: when set, the call must succeed with them; when empty, it
  // must fail with `error`. In the first case the carriage returns go as trailing white space, the
  // empty line is dropped and "c" counts without a line feed. The {never} case shows the order of
  // steps: the file is read before the command is filled, so the missing file is what gets
  // reported.
  struct Case {
    History history;
    SubstitutionMap keys;
    std::optional<Lines> lines;
    std::string error;
  } cases[] = {
      {fetcher("sh -c {s}"), {{"s", "printf 'a  \\r\\n\\n  b\\t\\r\\nc'"}}, Lines{"a", "  b", "c"}, ""},
      {fetcher("sh -c {s}"), {{"s", "echo kept; echo oops >&2; exit 1"}}, std::nullopt,
       "history command exited with code 1: oops"},
      {fetcher(std::nullopt), {}, std::nullopt, "[history] declares no fetcher"},
      {fetcher("sh -c {missing}"), {}, std::nullopt,
       "no value for substitution key {missing} in command: sh -c {missing}"},
      {locate(std::nullopt, std::nullopt), {}, std::nullopt, "[history] declares no locate_template"},
      {locate(folder + "/nope.log", std::nullopt), {}, std::nullopt, "[history] declares no normalize_command"},
      {locate(folder + "/{session_id}.log", "od -An -tx1"), {{"session_id", "s1"}},
       Lines{" 6f 6e 65 0a ff fe 20 74 77 6f 0a"}, ""},
      {locate(folder + "/{session_id}.log", "sh -c {never}"), {{"session_id", "gone"}}, std::nullopt,
       "reading the history failed: No such file or directory"},
      {locate(folder + "/{parent_session_id}/x", "cat"), {{"parent_session_id", "../../etc"}}, std::nullopt,
       "value of {parent_session_id} is not usable in a path: \"../../etc\""},
      {locate(folder + "/{id}", "cat"), {{"id", ".."}}, std::nullopt, "value of {id} is not usable in a path: \"..\""},
  };
  for (const Case& c : cases) {
    auto r = locate_history(c.history, c.keys, "agent", std::nullopt, 10s);
    if (c.lines) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *c.lines);
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(HistoryLocate, NativeReadsThePerchHistoryLog) {
  kyt::testing::KytEnv env;
  const auto scope = env.enter();
  History native;
  native.strategy = HistoryStrategy::native;
  // The perch has no history.log yet, which must give an empty history, not an error.
  auto r = locate_history(native, {}, "agent", std::nullopt, 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());

  // The child's perch lies under its parent's, so the calls below have to pass the same pair of
  // ids.
  const auto perch = store::perch_dir("child", "parent");
  std::filesystem::create_directories(perch);
  std::ofstream(perch / "history.log") << "first  \r\n\n second\n";
  r = locate_history(native, {}, "child", "parent", 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Lines{"first", " second"}));

  // A log grown to 2 GB (sparse): its latest lines, read at once.
  {
    std::ofstream(perch / "history.log", std::ios::trunc) << "old\n";
    // Grows the file to 2147483648 bytes that read as zeros. The 64-bit type matters, as this
    // value does not fit a 32-bit int.
    std::filesystem::resize_file(perch / "history.log", std::uintmax_t{2} << 30);
    // The leading line feed ends the long run of zero bytes, so "latest" stands on a line of its
    // own.
    std::ofstream(perch / "history.log", std::ios::app) << "\nlatest\n";
  }
  const auto began = std::chrono::steady_clock::now();
  r = locate_history(native, {}, "child", "parent", 10s);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, (Lines{"latest"}));
  // The 10s bound applies to commands, and the native strategy starts none, so the test measures
  // the time itself. Reading all 2 GB could exceed the limit; reading the tail does not depend on
  // the file's size.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

}  // namespace
}  // namespace kyt::runtime
