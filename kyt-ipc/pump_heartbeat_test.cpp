/*
 * Pins down which heartbeat texts parse and which are rejected, using a table of inputs and
 * expected values.
 */
#include "kyt-ipc/pump_heartbeat.h"

#include <gtest/gtest.h>

namespace kyt::daemon {
namespace {

TEST(PumpHeartbeat, OnlyOneUnsignedIntegerReads) {
  // The two longest numbers straddle the 64-bit limit: 18446744073709551615 is the largest value
  // that fits, and one more must give nullopt rather than wrap to 0.
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"1700000000000", 1700000000000},
      {"1700000000000\n", 1700000000000},
      {" 42 \t\n", 42},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"5.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"5\"", std::nullopt},
      {"5 6", std::nullopt},
      {"05", std::nullopt},
      {"+5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pump_heartbeat(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace kyt::daemon
