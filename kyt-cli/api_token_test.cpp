#include "kyt-cli/api_token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "kyt-platform/process_facts.h"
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
// bind, or a take of another boot) leaves the perch free to take; one taken
// since overlapped this call. The take is read from the record alone.
TEST(ApiToken, SessionTakenCountsOnlySinceThisProcessStarted) {
  store::InfoJson record = store::InfoJson::new_record("p", "1", 1, "s", "live_agent");
  EXPECT_FALSE(session_taken_since_this_process_started(record));
  mark_session_taken(record);
  ASSERT_TRUE(record.taken_by);
  EXPECT_EQ(record.taken_by->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(record.taken_by->start_ticks, platform::process_start_ticks(::getpid()).value_or(0));
  EXPECT_TRUE(session_taken_since_this_process_started(record));
  // It survives the record's own round trip.
  auto back = store::InfoJson::deserialize(record.serialize());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->taken_by, record.taken_by);

  store::InfoJson earlier = record;
  earlier.taken_by->at_boot_ns = 1;
  EXPECT_FALSE(session_taken_since_this_process_started(earlier));
  store::InfoJson other_boot = record;
  other_boot.taken_by->boot_id = "another boot";
  EXPECT_FALSE(session_taken_since_this_process_started(other_boot));
}

// A take in the clock tick this process was created in: before or after the
// creation by the process ids the kernel had handed out at the take; when
// that is not known, it counts as after, so two calls at once never both
// take the perch.
TEST(ApiToken, ATakeInTheTickOfThisProcesssStartIsOrderedByProcessIds) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto tick_start = platform::process_started_from_boot_ns(::getpid());
  ASSERT_TRUE(tick_start);
  store::InfoJson record = store::InfoJson::new_record("p", "1", 1, "s", "live_agent");
  mark_session_taken(record);
  ASSERT_TRUE(record.taken_by->last_pid);
  // The last id handed out is this process's or a later one, unless the
  // ids came round past the top since (a busy machine, a small pid_max).
  if (*record.taken_by->last_pid < self) {
    EXPECT_LT(*record.taken_by->last_pid, self / 2 + 1000) << "not a wrap: " << *record.taken_by->last_pid;
  }
  EXPECT_EQ(record.taken_by->pid_ns, platform::pid_namespace_id());
  record.taken_by->at_boot_ns = static_cast<std::uint64_t>(*tick_start) + 1;

  struct Case {
    std::optional<std::uint32_t> last_pid;
    bool other_namespace;
    bool overlapped;
  };
  for (const Case& c : {Case{self, false, true}, Case{self + 5, false, true}, Case{self - 1, false, false},
                        Case{std::nullopt, false, true}, Case{self - 1, true, true}}) {
    store::InfoJson taken = record;
    taken.taken_by->last_pid = c.last_pid;
    if (c.other_namespace) taken.taken_by->pid_ns = *taken.taken_by->pid_ns + 1;
    EXPECT_EQ(session_taken_since_this_process_started(taken), c.overlapped)
        << (c.last_pid ? std::to_string(*c.last_pid) : "none") << (c.other_namespace ? " elsewhere" : "");
  }
}

// A take after the tick of this process's creation came after it, even when
// the ids the kernel hands out wrapped around in between.
TEST(ApiToken, ATakePastTheTickOfThisProcesssStartOverlapsWhateverTheIds) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto tick_start = platform::process_started_from_boot_ns(::getpid());
  ASSERT_TRUE(tick_start);
  store::InfoJson record = store::InfoJson::new_record("p", "1", 1, "s", "live_agent");
  mark_session_taken(record);
  record.taken_by->at_boot_ns =
      static_cast<std::uint64_t>(*tick_start + 1'000'000'000 / ::sysconf(_SC_CLK_TCK));
  record.taken_by->last_pid = self - 1;
  EXPECT_TRUE(session_taken_since_this_process_started(record));
}

}  // namespace
}  // namespace kyt::cli
