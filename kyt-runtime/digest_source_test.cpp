#include "kyt-runtime/digest_source.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test-support/temp_dir.h"

namespace kyt::runtime {
namespace {

using namespace std::chrono_literals;

DigestSection locate(std::string extractor, std::optional<std::string> source) {
  DigestSection d;
  d.extractor = std::move(extractor);
  d.source = std::move(source);
  return d;
}

TEST(DigestSource, FailuresNameTheirCause) {
  testing::TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    DigestSection digest;
    SubstitutionMap keys;
    std::string text;
  };
  DigestSection fetcher;
  fetcher.strategy = DigestStrategy::fetcher;
  fetcher.extractor = "sh -c {script}";
  const Case cases[] = {
      {locate("cat", std::nullopt), {},
       "[digest] has no resolvable source (no `source` and no [history] locate_template)"},
      {locate("cat", "{nope}.jsonl"), {},
       "[digest] source/extractor fill failed: no value for substitution key {nope} in command: {nope}.jsonl"},
      {locate("cat", missing), {}, "reading the digest source failed: No such file or directory"},
      {locate("cat", "/tmp/{session_id}"), {{"session_id", "../etc/passwd"}},
       "[digest] source/extractor fill failed: value of {session_id} is not usable in a path: \"../etc/passwd\""},
      {fetcher, {{"script", "echo 'bad input' >&2; echo; exit 2"}}, "digest extractor exited Some(2): bad input"},
      {fetcher, {{"script", "kill -9 $$"}}, "digest extractor exited None: "},
  };
  for (const auto& c : cases) {
    auto r = fill_digest_command(c.digest, std::nullopt, c.keys, 10s, std::nullopt);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  auto slow = fill_digest_command(fetcher, std::nullopt, {{"script", "sleep 5"}}, 200ms, std::nullopt);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_string(),
            "digest extractor failed: bounded invocation timed out after 200ms (killed): sh -c sleep 5");
}

TEST(DigestSource, LocateReadsTheSourceIntoTheExtractor) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "s1.jsonl") << "line one  \n\n  line two\t\n";
  History history;
  history.locate_template = (dir.path() / "{session_id}.jsonl").string();
  auto r = fill_digest_command(locate("sh -c {script} x {source}", std::nullopt), history,
                               {{"session_id", "s1"}, {"script", "cat; echo \"from $1\""}}, 10s, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<std::string>{"line one", "  line two", "from " + (dir.path() / "s1.jsonl").string()}));
}

}  // namespace
}  // namespace kyt::runtime
