/*
 * Runs accepted and refused names through the validator and compares the whole error text.
 */
#include "kyt-proto/subnet_name.h"

#include <gtest/gtest.h>

namespace kyt::proto {
namespace {

TEST(ValidateSubnetName, Table) {
  for (std::string_view ok : {"home", "my lab", "caf\xC3\xA9", "...", ".x", "a.b"})
    EXPECT_TRUE(validate_subnet_name(ok)) << ok;
  // Each pair is a name and its escaped form in the message. The length 3 keeps the embedded NUL,
  // and \xC2\x85 is U+0085, a control character outside ASCII.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", ""},           {".", "."},         {"..", ".."},
      {"a/b", "a/b"},     {"a\\b", "a\\\\b"}, {std::string("a\0b", 3), "a\\0b"},
      {"a\nb", "a\\nb"},  {"\x1b[1m", "\\u{1b}[1m"}, {"x\xC2\x85", "x\\u{85}"},
  };
  for (const auto& [name, shown] : bad) {
    auto r = validate_subnet_name(name);
    ASSERT_FALSE(r) << shown;
    EXPECT_EQ(r.error(), "invalid subnet name '" + shown + "' — no '/', '\\' or control characters");
  }
}

}  // namespace
}  // namespace kyt::proto
