/*
 * Runs the session ledger against real files in temporary folders, both appending through the API
 * and placing hand-written ledgers to be read. Exact file text is compared where the format
 * matters, and lists of ordinals where numbering does. Together the tests follow a ledger from its
 * first line through old and damaged content to the full window of 64, and end with files that
 * cannot be read as text.
 */
#include "kyt-store/session_log.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Entries from here differ only in id and trigger; the fixed time text keeps the expected file
// content constant.
SessionEntry entry(std::string id, SessionTrigger trigger = SessionTrigger::Boot) {
  return SessionEntry{"2026-01-31T09:05:07Z", std::move(id), trigger, std::nullopt, std::nullopt, std::nullopt};
}

// A missing ordinal shows up as UINT64_MAX, so it cannot pass for a real position such as 0.
std::vector<std::uint64_t> ordinals(const std::vector<SessionEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const SessionEntry& e : entries) out.push_back(e.ordinal.value_or(UINT64_MAX));
  return out;
}

TEST(SessionLog, FirstAppendCreatesTheFolderAndAOneLineLedger) {
  TempDir dir;
  // Neither folder exists yet: reading must give an empty list, and the append must create both
  // levels.
  const fs::path perch = dir / "ulkery" / "scout";
  EXPECT_TRUE(read_sessions_log(perch).empty());
  SessionEntry e = entry("s1");
  e.ordinal = 77;  // replaced
  e.cwd = "C:\\w \"q\"";
  e.adapter = "claude";
  auto added = append_session_entry(perch, e);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(*added);
  // The exact text pins the order of the fields, the JSON escaping of backslash and quotes, and
  // the closing line feed.
  EXPECT_EQ(read_file(perch / "sessions.log"),
            "{\"ts\":\"2026-01-31T09:05:07Z\",\"session_id\":\"s1\",\"trigger\":\"boot\",\"cwd\":\"C:\\\\w "
            "\\\"q\\\"\",\"ordinal\":0,\"adapter\":\"claude\"}\n");
  auto back = read_sessions_log(perch);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].cwd, "C:\\w \"q\"");

  // The same session again is not recorded, whatever else differs.
  const std::string before = read_file(perch / "sessions.log");
  auto repeat = append_session_entry(perch, entry("s1", SessionTrigger::Compact));
  ASSERT_TRUE(repeat);
  EXPECT_FALSE(*repeat);
  EXPECT_EQ(read_file(perch / "sessions.log"), before);

  // "s2" in between makes "s1" acceptable again, so the ledger may hold one session id more than
  // once.
  ASSERT_TRUE(*append_session_entry(perch, entry("s2", SessionTrigger::Clear)));
  ASSERT_TRUE(*append_session_entry(perch, entry("s1")));  // only the newest line counts
  EXPECT_EQ(ordinals(read_sessions_log(perch)), (std::vector<std::uint64_t>{0, 1, 2}));
  // Cutting off the old length leaves just the two added lines; unset optional fields are left out
  // of them, not written as null.
  EXPECT_EQ(read_file(perch / "sessions.log").substr(before.size()),
            "{\"ts\":\"2026-01-31T09:05:07Z\",\"session_id\":\"s2\",\"trigger\":\"clear\",\"ordinal\":1}\n"
            "{\"ts\":\"2026-01-31T09:05:07Z\",\"session_id\":\"s1\",\"trigger\":\"boot\",\"ordinal\":2}\n");
}

TEST(SessionLog, ReadingSkipsBadLinesAndAcceptsOldForms) {
  TempDir dir;
  // Four lines decode. "a" is plain with a "\r\n" ending, "d" is an array of the fields in order
  // with the rest left off, "e" has its trigger as an object plus an unknown key, and "j" is
  // plain. The others fail: "b" for the capital in "Boot", "c" for a negative ordinal, the "f"/"g"
  // line for a repeated key, "h" for an array with one item too many, and "i" for the byte order
  // mark before it.
  dir.write("p/sessions.log",
            "{\"ts\":\"t\",\"session_id\":\"a\",\"trigger\":\"boot\"}\r\n"
            "   \t\n"
            "not json\n"
            "{\"ts\":\"t\",\"session_id\":\"b\",\"trigger\":\"Boot\"}\n"
            "{\"ts\":\"t\",\"session_id\":\"c\",\"trigger\":\"boot\",\"ordinal\":-1}\n"
            "[\"t\",\"d\",\"clear\"]\n"
            "{\"ts\":\"t\",\"session_id\":\"e\",\"trigger\":{\"compact\":null},\"x\":[1],\"cwd\":null}\n"
            "{\"ts\":\"t\",\"session_id\":\"f\",\"session_id\":\"g\",\"trigger\":\"boot\"}\n"
            "[\"t\",\"h\",\"boot\",null,null,null,7]\n"
            "\xEF\xBB\xBF{\"ts\":\"t\",\"session_id\":\"i\",\"trigger\":\"boot\"}\n"
            "{\"ts\":\"t\",\"session_id\":\"j\",\"trigger\":\"boot\"}\n"
            "\n");
  auto entries = read_sessions_log(dir / "p");
  std::string ids;
  for (const SessionEntry& e : entries) ids += e.session_id;
  EXPECT_EQ(ids, "adej");
  EXPECT_EQ(entries[1].trigger, SessionTrigger::Clear);
  EXPECT_EQ(entries[2].trigger, SessionTrigger::Compact);
  EXPECT_FALSE(entries[2].cwd);

  // The next append numbers the old lines by position and drops the bad ones.
  ASSERT_TRUE(*append_session_entry(dir / "p", entry("k")));
  // None of the four surviving lines had an ordinal, so they get 0 to 3 and "k" follows with 4.
  EXPECT_EQ(ordinals(read_sessions_log(dir / "p")), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  // The append rewrote every line, so the "\r\n" of the first one is gone as well.
  EXPECT_EQ(read_file(dir / "p/sessions.log").find('\r'), std::string::npos);
}

TEST(SessionLog, WindowOf64AndOrdinalsThatKeepCounting) {
  TempDir dir;
  const fs::path perch = dir / "p";
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(*append_session_entry(perch, entry("s" + std::to_string(i))));
  auto all = read_sessions_log(perch);
  ASSERT_EQ(all.size(), kSessionLogMax);
  // 100 appends give ordinals 0 to 99, and 100 - 64 = 36 is the oldest one kept.
  EXPECT_EQ(all.front().ordinal, 36u);
  EXPECT_EQ(all.back().ordinal, 99u);
  std::istringstream lines(read_file(perch / "sessions.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) ++count;
  // Counts raw lines, as the reader would hide any that do not decode.
  EXPECT_EQ(count, 64);

  EXPECT_TRUE(last_session_entries(perch, 0).empty());
  // Asking for more than there is gives the whole ledger.
  EXPECT_EQ(last_session_entries(perch, 1000).size(), 64u);
  auto last2 = last_session_entries(perch, 2);
  EXPECT_EQ(ordinals(last2), (std::vector<std::uint64_t>{98, 99}));
}

TEST(SessionLog, NumberedTailFillsMissingOrdinalsByPosition) {
  TempDir dir;
  dir.write("p/sessions.log",
            "{\"ts\":\"t\",\"session_id\":\"a\",\"trigger\":\"boot\"}\n"
            "{\"ts\":\"t\",\"session_id\":\"b\",\"trigger\":\"boot\"}\n"
            "{\"ts\":\"t\",\"session_id\":\"c\",\"trigger\":\"boot\",\"ordinal\":40}\n");
  // "b" is second in the ledger and gets 1, though it comes first in the tail; "c" keeps its
  // stored 40.
  EXPECT_EQ(ordinals(last_session_entries_numbered(dir / "p", 2)), (std::vector<std::uint64_t>{1, 40}));
  // The plain form returns the same entry as stored, without an ordinal.
  EXPECT_FALSE(last_session_entries(dir / "p", 2)[0].ordinal);
}

TEST(SessionLog, ALedgerThatIsNotTextIsKeptAsideAndAnUnreadableOneStops) {
  TempDir dir;
  // The byte 0xff never occurs in UTF-8, so the file does not count as text.
  dir.write("p/sessions.log", "\xff\xfe garbage\n");
  ASSERT_TRUE(*append_session_entry(dir / "p", entry("s")));
  // Nothing is carried over from the old file, so numbering starts again at 0.
  EXPECT_EQ(ordinals(read_sessions_log(dir / "p")), std::vector<std::uint64_t>{0});
  bool kept = false;
  // Looks for the start of the name only, as the part after "damaged-" is not fixed here.
  for (const auto& e : fs::directory_iterator(dir / "p"))
    kept = kept || e.path().filename().string().starts_with("sessions.log.damaged-");
  EXPECT_TRUE(kept);

  // A folder in the ledger's place can be neither read nor replaced as a file, so the append must
  // return an error.
  fs::create_directories(dir / "q" / "sessions.log");
  EXPECT_FALSE(append_session_entry(dir / "q", entry("s")));
}

}  // namespace
}  // namespace kyt::store
