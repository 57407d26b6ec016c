/*
 * Checks the exact bytes the log functions leave on disk, and the file names and JSON text of
 * transfer progress records. Both tests work in a fresh temporary folder and compare whole files,
 * so a stray or missing line feed shows.
 */
#include "kyt-store/log_appenders.h"

#include <gtest/gtest.h>

#include "kyt-store/transfer_progress.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

TEST(LogAppenders, LinesEndWithExactlyOneLineFeed) {
  testing::TempDir tmp;
  const auto folder = tmp / "ulkery" / "scout";
  ASSERT_TRUE(append_history_log(folder, "a"));
  ASSERT_TRUE(append_history_log(folder, "b\n"));
  // A line feed in the middle is kept as it is, and only the missing last one is added.
  ASSERT_TRUE(append_history_log(folder, "c\nd"));
  EXPECT_EQ(testing::read_file(folder / "history.log"), "a\nb\nc\nd\n");
  ASSERT_TRUE(append_digest_log(folder, R"({"role":"user"})"));
  ASSERT_TRUE(write_digest_log_record(folder, "note", "say \"hi\"\nthen é", "2024-01-01T00:00:00Z"));
  EXPECT_EQ(testing::read_file(folder / "digest.log"),
            "{\"role\":\"user\"}\n"
            "{\"context_kind\":\"note\",\"body\":\"say \\\"hi\\\"\\nthen é\",\"ts\":\"2024-01-01T00:00:00Z\"}\n");
  // A plain file where the folder should be makes creating the folder fail, and the append reports
  // it.
  tmp.write("blocked", "");
  EXPECT_FALSE(append_history_log(tmp / "blocked", "x"));
}

TEST(TransferProgress, FileNamesAndCompactRecords) {
  testing::TempDir tmp;
  const auto folder = tmp / "transfers";
  EXPECT_EQ(transfer_record_path(folder, "a/b c", false), folder / "a_b_c.send.json");
  EXPECT_EQ(transfer_record_path(folder, "x_1.tmp", true), folder / "x_1_tmp.recv.json");
  // The two bytes of é become a single underscore, so replacement goes by character, not by byte.
  EXPECT_EQ(transfer_record_path(folder, "é-1", true), folder / "_-1.recv.json");
  TransferProgress p{"a/b c", "/f", 10, 20, "active"};
  ASSERT_TRUE(TransferProgress::write(folder, false, p));
  p.bytes_done = 20;
  p.state = "done";
  // The second write replaces the first record rather than adding to it, as the whole-file
  // comparison below shows.
  ASSERT_TRUE(TransferProgress::write(folder, false, p));
  ASSERT_TRUE(TransferProgress::write(folder, true, p));
  EXPECT_EQ(testing::read_file(folder / "a_b_c.send.json"),
            R"({"xfer_id":"a/b c","path":"/f","bytes_done":20,"bytes_total":20,"state":"done"})");
  EXPECT_TRUE(std::filesystem::exists(folder / "a_b_c.recv.json"));
}

}  // namespace
}  // namespace kyt::store
