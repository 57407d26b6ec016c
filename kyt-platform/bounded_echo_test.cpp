/*
 * Covers a value of exactly the limit, one far above it, and a two-byte character at bytes 199 and
 * 200, where the cut steps back to 199 while the count stays 203.
 */
#include "kyt-platform/bounded_echo.h"

#include <gtest/gtest.h>

namespace kyt::platform {
namespace {

TEST(BoundedEcho, LongValuesAreCutWithTheirFullSize) {
  EXPECT_EQ(bounded_echo(""), "");
  EXPECT_EQ(bounded_echo(std::string(kEchoLimit, 'a')), std::string(kEchoLimit, 'a'));
  EXPECT_EQ(bounded_echo(std::string(120 * 1024, '7')),
            std::string(kEchoLimit, '7') + "\u2026 (122880 bytes in all)");
  // A character across the limit is left out whole.
  const std::string split = std::string(kEchoLimit - 1, 'a') + "\u00e9" + "zz";
  EXPECT_EQ(bounded_echo(split), std::string(kEchoLimit - 1, 'a') + "\u2026 (203 bytes in all)");
}

}  // namespace
}  // namespace kyt::platform
