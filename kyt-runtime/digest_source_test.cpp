/*
 * Checks fill_digest_command with real shell commands and files, and the digest log with its
 * summary. The failure cases compare the full error text, so a changed message shows up here.
 * Other tests follow a located file through the extractor to its output lines, compare summaries
 * around the length limit, and read appended records back from the perch.
 */
#include "kyt-runtime/digest_source.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::runtime {
namespace {

using namespace std::chrono_literals;

// Leaves `strategy` at its default, which these tests need to be locate_normalize.
DigestSection digest_locate(std::string extractor, std::optional<std::string> source) {
  DigestSection d;
  d.extractor = std::move(extractor);
  d.source = std::move(source);
  return d;
}

TEST(DigestSource, FailuresNameTheirCause) {
  kyt::testing::TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    DigestSection digest;
    SubstitutionMap keys;
    std::string text;
  };
  // The value of {script} reaches sh as one argument even when it contains blanks, so a case can
  // carry a whole script in its keys.
  DigestSection fetcher;
  fetcher.strategy = DigestStrategy::fetcher;
  fetcher.extractor = "sh -c {script}";
  const Case cases[] = {
      {digest_locate("cat", std::nullopt),
       {},
       "[digest] has no resolvable source (no `source` and no [history] locate_template)"},
      {digest_locate("cat", "{nope}.jsonl"),
       {},
       "[digest] source/extractor fill failed: no value for substitution key {nope} in command: {nope}.jsonl"},
      {digest_locate("cat", missing), {}, "reading the digest source failed: No such file or directory"},
      {digest_locate("cat", "/tmp/{session_id}"),
       {{"session_id", "../etc/passwd"}},
       "[digest] source/extractor fill failed: value of {session_id} is not usable in a path: \"../etc/passwd\""},
      {fetcher, {{"script", "echo 'bad input' >&2; echo; exit 2"}}, "digest extractor exited with code 2: bad input"},
      {fetcher, {{"script", "kill -9 $$"}}, "digest extractor was ended by a signal: "},
  };
  // No history section is passed, so a digest without a source has no locate_template to fall back
  // on. The killed script wrote nothing to standard error, which is why its text ends right after
  // the colon.
  for (const auto& c : cases) {
    auto r = fill_digest_command(c.digest, std::nullopt, c.keys, 10s, std::nullopt);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // The sleep outlasts the 200ms bound. A run that was stopped is reported as an extractor
  // failure, not as an exit code.
  auto slow = fill_digest_command(fetcher, std::nullopt, {{"script", "sleep 5"}}, 200ms, std::nullopt);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_string(),
            "digest extractor failed: bounded invocation timed out after 200ms (killed): sh -c sleep 5");
}

TEST(DigestSource, LocateReadsTheSourceIntoTheExtractor) {
  kyt::testing::TempDir dir;
  std::ofstream(dir.path() / "s1.jsonl") << "line one  \n\n  line two\t\n";
  History history;
  history.locate_template = (dir.path() / "{session_id}.jsonl").string();
  // The section has no source, so the history's locate_template is used. In the shell call "x"
  // becomes $0 and the path $1, while cat copies standard input; the result therefore shows both
  // the file's lines and the "source" key.
  auto r = fill_digest_command(digest_locate("sh -c {script} x {source}", std::nullopt), history,
                               {{"session_id", "s1"}, {"script", "cat; echo \"from $1\""}}, 10s, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<std::string>{"line one", "  line two", "from " + (dir.path() / "s1.jsonl").string()}));
}

}  // namespace
}  // namespace kyt::runtime

namespace kyt::runtime {
namespace {

TEST(DigestLogEntry, SummaryJoinsWordsAndCutsAt200Characters) {
  const std::string e200(200, 'e');
  const std::string u250 = [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "\xc3\xa9";  // é: counted as one character, two bytes
    return s;
  }();
  std::string u200;
  for (int i = 0; i < 200; ++i) u200 += "\xc3\xa9";
  const std::string words = std::string(198, 'a') + " b";  // exactly 200
  struct Case {
    std::string text;
    std::string summary;
  } cases[] = {
      {"first line\nsecond\t line\r\n  third  ", "first line second line third"},
      {e200, e200},
      {"  " + e200 + " \n", e200},
      {e200 + "e", e200 + "\u2026"},
      {u250, u200 + "\u2026"},
      {words, words},
      {std::string(199, 'a') + " b", std::string(199, 'a') + " \u2026"},
      {words + " c", words + "\u2026"},
      {"", ""},
  };
  // The "é" cases prove that characters are counted, not bytes: 250 of them are 500 bytes and are
  // cut to 200 characters, 400 bytes. White space around 200 letters brings no ellipsis.
  for (const Case& c : cases) EXPECT_EQ(digest_log_summary(c.text), c.summary) << c.text;
}

TEST(DigestLogEntry, AppendsOneRecordToThePerch) {
  kyt::testing::KytEnv env;
  // Held to the end of the test, so that the append and the perch_dir call below run in the same
  // environment.
  const auto scope = env.enter();
  append_digest_log_entry("agent-1", "psyche_download", "downloaded Psyche context\n(role/live/project)");
  append_digest_log_entry("agent-1", "echo_mirror", "x");
  std::ifstream in(store::perch_dir("agent-1") / "digest.log");
  std::string first, second;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  // Only the start is compared because "ts" holds the time of the run. The line feed in the text
  // has become a blank, which keeps the record on one line.
  EXPECT_TRUE(first.starts_with(
      "{\"context_kind\":\"psyche_download\",\"body\":\"downloaded Psyche context (role/live/project)\",\"ts\":\""))
      << first;
  EXPECT_TRUE(second.starts_with("{\"context_kind\":\"echo_mirror\",\"body\":\"x\",")) << second;
}

}  // namespace
}  // namespace kyt::runtime
