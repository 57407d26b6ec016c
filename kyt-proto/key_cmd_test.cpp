/*
 * Pins down line decoding and key name lookup through tables of inputs and expected results. The
 * decoding tests cover the three ways a line can end: a command, the fixed no-match text, or a
 * syntax error with a position. The name test compares exact bytes, with nullopt for names that
 * have none.
 */
#include "kyt-proto/key_cmd.h"

#include <gtest/gtest.h>

namespace kyt::proto {
namespace {

TEST(KeyCmdDecode, PicksTheFirstShapeWhoseKeyIsPresentOnceWithTheRightType) {
  struct Case {
    std::string_view line;
    KeyCmd want;
  };
  // The rows cover order (key beats text), fall-through on a wrong type or a repeated key, the
  // largest 64-bit delay, and ignored extra members.
  const Case cases[] = {
      {R"({"key":"enter"})", KeyPress{"enter"}},
      {R"({"key":"enter","text":"x"})", KeyPress{"enter"}},
      {R"({"text":5,"delay_ms":5})", KeyDelay{5}},
      {R"({"key":5,"text":"hi"})", KeyText{"hi"}},
      {R"({"delay_ms":0})", KeyDelay{0}},
      {R"({"delay_ms":18446744073709551615})", KeyDelay{18446744073709551615ULL}},
      {R"({"commit":true})", KeyCommit{true}},
      {R"({"commit":false})", KeyCommit{false}},
      {R"({"key":"a","key":"b","text":"t"})", KeyText{"t"}},
      {R"(  {"text":"x","other":[1,{}]}  )", KeyText{"x"}},
  };
  for (const Case& c : cases) {
    auto got = decode_key_cmd(c.line);
    // Stops the test at the first failure, because reading *got without a value is undefined.
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(KeyCmdDecode, ValuesMatchingNoShapeFailWithTheUntaggedText) {
  // All of these are valid JSON, so they get past the syntax check and fail only on shape, type or
  // repetition.
  for (std::string_view line : {R"({"key":"a","key":"b"})", R"({"delay_ms":-1})", R"({"delay_ms":1.5})",
                                R"({"delay_ms":"5"})", R"({"commit":1})", "{}", "[]", R"("enter")", "null",
                                R"({"x":1})"}) {
    auto got = decode_key_cmd(line);
    ASSERT_FALSE(got.has_value()) << line;
    EXPECT_EQ(got.error(), kKeyCmdNoMatch) << line;
  }
}

TEST(KeyCmdDecode, TextThatIsNotJsonFailsWithTheReadersSyntaxError) {
  // An object left open, a bare word, and text after a complete object.
  for (std::string_view line : {"{", "enter", R"({"key":"a"} x)"}) {
    auto got = decode_key_cmd(line);
    ASSERT_FALSE(got.has_value()) << line;
    EXPECT_NE(got.error(), kKeyCmdNoMatch) << line;
    // Checks that a position is given without fixing the column or the wording before it.
    EXPECT_NE(got.error().find(" at line 1 column "), std::string::npos) << got.error();
  }
}

TEST(KeyNames, NamesTurnIntoTheirBytes) {
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  using namespace std::string_literals;
  // The "\0"s rows need the string literal suffix: a plain "\0" would convert to an empty string,
  // not to one NUL byte.
  const Case cases[] = {
      {"ENTER", "\r"},
      {"  enter ", "\r"},
      {"Return", "\r"},
      {"newline", "\n"},
      {"tab", "\t"},
      {"Esc", "\x1B"},
      {"backspace", "\x7F"},
      {"space", " "},
      {"left", "\x1B[D"},
      {"end", "\x1B[F"},
      {"PageDown", "\x1B[6~"},
      {"del", "\x1B[3~"},
      {"insert", "\x1B[2~"},
      {"ctrl+c", "\x03"},
      {"CTRL+C", "\x03"},
      {"c-space", "\0"s},
      {"ctrl+@", "\0"s},
      {"c-?", "\x7F"},
      {"ctrl+[", "\x1B"},
      {"ctrl+\\", "\x1C"},
      {"ctrl+_", "\x1F"},
      {"ctrl+cc", std::nullopt},
      {"ctrl+1", std::nullopt},
      {"ctrl+", std::nullopt},
      {"c-", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xC3\xA9", "\xC3\xA9"},
      {"A", "A"},
      {"c", "c"},
      {"F13", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(key_name_to_escape(c.name), c.want) << '"' << c.name << '"';
}

}  // namespace
}  // namespace kyt::proto
