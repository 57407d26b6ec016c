// active-profiles.toml: host program name -> adapter selection.
#include "kyt-runtime/active_profiles.h"

#include <gtest/gtest.h>

namespace kyt::runtime {
namespace {

// The text reader (beside it, another overload reads the file at a path).
std::expected<ActiveProfiles, TomlError> profiles_from_text(std::string_view text) {
  // The argument is already a string_view, so the text overload matches exactly and none of these
  // tests reads a file.
  return read_active_profiles(text);
}

TEST(ActiveProfiles, ReadsEntriesInKeyOrder) {
  auto p = profiles_from_text("# pointers\nclaude = \"cc:fast\"\nClaude = \"cc\"\n\"a.b\" = \"\"\n");
  ASSERT_TRUE(p) << p.error().to_string();
  // Keys keep their case, so `Claude` and `claude` are two entries, and the quoted "a.b" is one
  // key with a dot in it, not a nested table.
  EXPECT_EQ(*p, (ActiveProfiles{{"Claude", "cc"}, {"a.b", ""}, {"claude", "cc:fast"}}));
  // Order is by byte, not by place in the text: 'C' (0x43) comes before 'a' (0x61), though
  // `claude` was written first.
  EXPECT_EQ(p->begin()->first, "Claude");
  EXPECT_EQ(profiles_from_text(""), ActiveProfiles{});
  EXPECT_EQ(profiles_from_text("# only a comment\n"), ActiveProfiles{});
}

TEST(ActiveProfiles, WrittenTextReadsBack) {
  const ActiveProfiles p{{"codex", "cx"}, {"a.b", "x:y"}, {"we ird\"", "q\\"}};
  const std::string text = active_profiles_to_toml(p);
  // Only `codex` may stand bare; a dot, a space or a quote in a key forces the quoted form.
  EXPECT_EQ(text, "\"a.b\" = \"x:y\"\ncodex = \"cx\"\n\"we ird\\\"\" = \"q\\\\\"\n");
  EXPECT_EQ(profiles_from_text(text), p);
}

TEST(ActiveProfiles, Faults) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t line, column;
  };
  // A wrong value is reported where the value starts, column 5 in `x = 1`; a dotted key, a table
  // header or a repeated key is reported at column 1.
  const Case cases[] = {
      {"a.b = \"x\"\n", "invalid type: map, expected a string", 1, 1},
      {"x = { y = \"z\" }\n", "invalid type: map, expected a string", 1, 5},
      {"x = 1\n", "invalid type: integer `1`, expected a string", 1, 5},
      {"[t]\n", "invalid type: map, expected a string", 1, 1},
      {"x = \"a\"\nx = \"b\"\n", "duplicate key `x` in document root", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = profiles_from_text(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    ASSERT_TRUE(r.error().position);
    EXPECT_EQ(r.error().position->line, c.line);
    EXPECT_EQ(r.error().position->column, c.column);
  }
}

}  // namespace
}  // namespace kyt::runtime
