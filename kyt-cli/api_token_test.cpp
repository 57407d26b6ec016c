#include "kyt-cli/api_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "kyt-platform/file_stamp.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;

TEST(ApiToken, ReadTrimsAndTreatsBlankOrBadAsNone) {
  testing::TempDir perch;
  EXPECT_EQ(read_api_token(perch.path()), std::nullopt);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"abc123\n", "abc123"},
      {" \t tok en \r\n", "tok en"},
      {"  \n\n ", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    perch.write("api.token", text);
    EXPECT_EQ(read_api_token(perch.path()), expected) << text;
  }
}

TEST(ApiToken, MintedTokensAreFreshLowerHex) {
  const std::string a = mint_api_token();
  const std::string b = mint_api_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);

  std::string out = "x";
  const std::uint8_t bytes[] = {10, 255, 0, 0x9c};
  append_hex(bytes, out);
  EXPECT_EQ(out, "x0aff009c");
}

TEST(ApiToken, MatchComparesEveryByte) {
  EXPECT_TRUE(api_token_matches("abcd", "abcd"));
  EXPECT_FALSE(api_token_matches("abce", "abcd"));
  EXPECT_FALSE(api_token_matches("abc", "abcd"));
  EXPECT_FALSE(api_token_matches("", "abcd"));
  EXPECT_FALSE(api_token_matches("", ""));
}

// A session taken before this process started (the end of an earlier
// bind) leaves the perch free to take; one taken since overlapped this call.
TEST(ApiToken, SessionTakenCountsOnlySinceThisProcessStarted) {
  testing::TempDir perch;
  EXPECT_FALSE(session_taken_since_this_process_started(perch.path()));
  stamp_session_taken(perch.path());
  EXPECT_FALSE(fs::exists(perch / "api.token"));

  perch.write("api.token", "t\n");
  const auto hour_ago = std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1);
  ASSERT_TRUE(platform::set_file_mtime(perch / "api.token",
                                       std::chrono::duration_cast<std::chrono::nanoseconds>(hour_ago).count()));
  EXPECT_FALSE(session_taken_since_this_process_started(perch.path()));
  stamp_session_taken(perch.path());
  EXPECT_TRUE(session_taken_since_this_process_started(perch.path()));
  EXPECT_EQ(read_api_token(perch.path()), "t");
}

}  // namespace
}  // namespace kyt::cli
