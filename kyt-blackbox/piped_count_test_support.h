#pragma once
// For black-box tests: the count that closes a `kyt rc` failure line with
// piped input, read back into its numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

namespace kyt::cli::test {

// What a program's terminal holds of its input unread at most: the
// terminal's buffers, which a killed program never reads.
inline constexpr std::uint64_t kTerminalHold = std::uint64_t{72} << 10;

// Written to the program, may have reached it before it was cut off, sent
// and may still arrive (0 when the line has no such part), and not
// delivered, of the whole input.
struct PipedCount {
  std::uint64_t written = 0, reached = 0, pending = 0, lost = 0;
};

// The count of `line`, whose input had `size` bytes, or whose first `size`
// bytes were read (checked, as is the sum of the parts).
inline PipedCount whole_input_count(const std::string& line, std::uint64_t size) {
  PipedCount c;
  static const std::regex count_text(
      R"( — (\d+) of the (?:first )?(\d+) bytes of piped input were written to the program(, up to (\d+) more may )"
      R"(have reached it before it was cut off,)?(, (\d+) were sent and may still arrive,)? and (\d+) were not )"
      R"(delivered)");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, count_text)) << line;
  if (m.empty()) return c;
  const auto number = [&](int i) { return m[i].matched ? std::stoull(m[i].str()) : 0ULL; };
  c.written = number(1);
  c.reached = number(4);
  c.pending = number(6);
  c.lost = number(7);
  EXPECT_EQ(number(2), size) << line;
  EXPECT_EQ(c.written + c.reached + c.pending + c.lost, size) << line;
  return c;
}

}  // namespace kyt::cli::test
