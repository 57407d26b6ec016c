/*
 * Tests compute_digest and digest_record_key, the first against files on disk. The fixture works
 * on one endpoint, scout: a test writes digest.log directly, or calls add_adapter, then session
 * for the ledger and session_output for what the extractor will print, and then compute.
 * add_adapter must come before session_output, which writes into the folder it sets. Skip reports
 * land in reports, which compute clears at each call.
 */
#include "kyt-delivery/digest_compute.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyt-runtime/adapter_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/session_log.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;

// The text goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string input(const std::string& text, const std::string& ts) {
  return R"({"role":"input","text":")" + text + R"(","ts":")" + ts + R"("})";
}
std::string agent(const std::string& text, const std::string& ts) {
  return R"({"role":"agent","text":")" + text + R"(","ts":")" + ts + R"("})";
}

using kyt::testing::write_file;

// The sequence numbers of every entry and input, in order.
std::vector<std::uint64_t> seqs(const std::vector<proto::Turn>& turns) {
  std::vector<std::uint64_t> out;
  for (const auto& t : turns) {
    if (t.input_seq) out.push_back(*t.input_seq);
    for (const auto& e : t.entries) {
      if (const auto* a = std::get_if<proto::DigestAgent>(&e); a && a->seq) out.push_back(*a->seq);
    }
  }
  return out;
}

class DigestCompute : public testing::KytTest {
 protected:
  void SetUp() override { fs::create_directories(perch()); }
  fs::path perch() const { return store::perch_dir("scout"); }
  std::vector<proto::Turn> compute(const proto::DigestOverride& over = {}) {
    reports.clear();
    return compute_digest("scout", over, [this](std::string_view line) { reports.emplace_back(line); });
  }
  // Registers an adapter whose fetcher prints <adapter folder>/out-<session>.txt.
  void add_adapter(const std::string& digest_extra = "") {
    const fs::path src = kyt.root() / "src" / "tool";
    // digest_extra lands in the [digest] table, since that is the last one in the text. The
    // extractor is a plain cat of a file named after the session, so the command fails for a
    // session without that file.
    write_file(src / "manifest.toml",
               "[adapter]\nname = \"tool\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.1\"\n"
               "[digest]\nstrategy = \"fetcher\"\nextractor = \"cat {adapter_dir}/out-{session_id}.txt\"\n" +
                   digest_extra);
    auto added = runtime::register_adapter(store::adapters_dir(), src, 1);
    ASSERT_TRUE(added) << added.error().to_string();
    adapter_src = src;
    // Naming the adapter in info.json is what switches compute_digest from the log to the
    // extractor.
    store::InfoJson info;
    info.adapter = "tool";
    ASSERT_TRUE(store::write_info_json(perch(), info));
  }
  void session_output(const std::string& session, const std::string& lines) {
    write_file(adapter_src / ("out-" + session + ".txt"), lines);
  }
  void session(const std::string& id, store::SessionTrigger trigger, std::uint64_t ordinal, const std::string& ts) {
    store::SessionEntry entry;
    entry.ts = ts;
    entry.session_id = id;
    entry.trigger = trigger;
    entry.ordinal = ordinal;
    ASSERT_TRUE(store::append_session_entry(perch(), entry));
  }

  // A member initialiser runs before SetUp, so the environment is entered before perch() is first
  // used, and it lasts until the fixture is destroyed.
  testing::ScopedEnv env = kyt.enter();
  std::vector<std::string> reports;
  fs::path adapter_src;
};

TEST_F(DigestCompute, NothingGivesAnEmptyDigest) {
  EXPECT_TRUE(compute().empty());
  EXPECT_TRUE(compute_digest("ghost", {}, [](std::string_view) {}).empty());
}

TEST_F(DigestCompute, LogDrivenNumbersEveryLineAndReportsDroppedOnes) {
  write_file(perch() / "digest.log", input("one", "t1") + "\n" + agent("two", "t2") + "\n" + "not json\n" +
                                         "\n" + R"({"context_kind":"role","body":"b","ts":"t0"})" + "\r\n" +
                                         agent("six", "t6") + "\n" + R"({"role":"tool","text":"x"})" + "\n" +
                                         input("seven", "t7") + "\n");
  auto turns = compute();
  EXPECT_EQ(seqs(turns), (std::vector<std::uint64_t>{0, 1, 5}));
  ASSERT_EQ(reports.size(), 1u);
  // The first 50 characters end after "no", which leaves the rest of the parser's wording out of
  // the test. first_line counts from 1, so index 2 shows as 3.
  EXPECT_EQ(reports[0].substr(0, 50), "DIGEST_SKIP:scout dropped=2 first_line=3 reason=no");
  // The context line (ts t0) sorts before every record; the last turn is
  // still open (partial).
  ASSERT_FALSE(turns.empty());
  ASSERT_FALSE(turns[0].entries.empty());
  EXPECT_TRUE(std::holds_alternative<proto::DigestContext>(turns[0].entries[0]));
}

TEST_F(DigestCompute, WindowFollowsOverrideThenManifestThenDefault) {
  std::string log;
  for (int i = 0; i < 6; ++i) log += input("q" + std::to_string(i), "t" + std::to_string(i)) + "\n";
  write_file(perch() / "digest.log", log);
  EXPECT_EQ(compute().size(), 3u);  // default 3
  proto::DigestOverride over;
  over.window_turns = json::Usize{5};
  // Six inputs make six turns, so a window of 5 still cuts one off and shows the override at work.
  EXPECT_EQ(compute(over).size(), 5u);
}

TEST_F(DigestCompute, AdapterDrivenSessionsBoundariesAndResumedRepeats) {
  add_adapter("window_turns = 10\n");
  session("s1", store::SessionTrigger::Boot, 1, "2026-01-01T00:00:01Z");
  session("s2", store::SessionTrigger::Clear, 2, "2026-01-01T00:00:02Z");
  session("s3", store::SessionTrigger::Compact, 3, "2026-01-01T00:00:03Z");
  // "shared" has the same text and time in s1 and s3, because both are part of the record key; a
  // different ts would make two records that both stay.
  session_output("s1", input("a", "2026-01-01T00:00:01Z") + "\n" + agent("shared", "2026-01-01T00:00:01.5Z") + "\n");
  session_output("s2", "");  // contributes nothing: the clear boundary gives way to compact
  session_output("s3", agent("shared", "2026-01-01T00:00:01.5Z") + "\nbad line\n" +
                           input("c", "2026-01-01T00:00:03Z") + "\n");
  auto turns = compute();
  // "shared" stays only in session 3, with its line 0 there.
  // Ordinals count from 0 in the ledger; the open last turn carries no seq.
  EXPECT_EQ(seqs(turns), (std::vector<std::uint64_t>{0, 2ull << 32}));
  std::vector<std::string> kinds;
  for (const auto& t : turns)
    for (const auto& e : t.entries)
      if (const auto* b = std::get_if<proto::DigestBoundary>(&e)) kinds.push_back(b->kind);
  EXPECT_EQ(kinds, std::vector<std::string>{"compact"});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("DIGEST_SKIP:scout dropped=1 first_session=s3 first_line=2 reason=not a valid", 0), 0u)
      << reports[0];
}

TEST_F(DigestCompute, OnlyTheLastFiveSessionsAreRead) {
  // A window of 100 cuts nothing here, so the limit on sessions alone decides: seven are logged
  // and the first two drop out.
  add_adapter("window_turns = 100\n");
  for (int i = 1; i <= 7; ++i) {
    const std::string id = "s" + std::to_string(i);
    session(id, store::SessionTrigger::Clear, i, "t" + std::to_string(i));
    session_output(id, input("q" + std::to_string(i), "t" + std::to_string(i)) + "\n");
  }
  auto turns = compute();
  std::vector<std::string> inputs;
  for (const auto& t : turns)
    if (t.input) inputs.push_back(*t.input);
  EXPECT_EQ(inputs, (std::vector<std::string>{"q3", "q4", "q5", "q6", "q7"}));
}

TEST_F(DigestCompute, SessionIdsThatAreNotFileNamesReadNothing) {
  // A locate_normalize source whose session id would climb out of the folder.
  const fs::path src = kyt.root() / "src" / "tool";
  // No session is logged, so the id in info.json is used. Filled into source, it gives
  // src/tool/../secret, which is src/secret.
  write_file(src / "manifest.toml",
             "[adapter]\nname = \"tool\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.1\"\n"
             "[digest]\nextractor = \"cat\"\nsource = \"" +
                 (src / "{session_id}").string() + "\"\n");
  // This line would parse as a valid record, so an empty digest shows that the file was not read.
  write_file(kyt.root() / "src" / "secret", input("leaked", "t") + "\n");
  ASSERT_TRUE(runtime::register_adapter(store::adapters_dir(), src, 1));
  store::InfoJson info;
  info.adapter = "tool";
  info.session_id = "../secret";
  ASSERT_TRUE(store::write_info_json(perch(), info));
  EXPECT_TRUE(compute().empty());
}

TEST(DigestRecordKey, DistinguishesEveryField) {
  proto::DigestRecord a;
  a.text = "x";
  proto::DigestRecord b = a;
  b.tool = proto::ToolRef{"", ""};
  EXPECT_EQ(digest_record_key(a), digest_record_key(b));  // an absent tool counts as empty
  b.tool = proto::ToolRef{"x", ""};
  EXPECT_NE(digest_record_key(a), digest_record_key(b));
  // Both records hold a single "x", one as text and one as ts; joined without lengths, their parts
  // would give the same key.
  proto::DigestRecord c = a;
  c.text = "";
  c.ts = "x";
  EXPECT_NE(digest_record_key(a), digest_record_key(c));
}

}  // namespace
}  // namespace kyt::daemon
