/*
 * Checks validate_endpoint_id at the edges of its rule: the length limit, the borders of the
 * allowed blocks, the position it reports and the exact texts it prints. It also checks how
 * EndpointType::parse sorts tags. The larger cases are table rows walked by a loop that prints the
 * input on failure, so a new case is a new row. Errors are compared through debug(), through
 * message() or as whole EndpointIdError values.
 */
#include "kyt-proto/endpoint_id.h"

#include <gtest/gtest.h>

#include <string>

#include "kyt-proto/endpoint_type.h"

namespace kyt::proto {
namespace {

// The limit is in characters, so n counts pieces, not bytes. An n of zero or less gives an empty
// string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(EndpointId, AcceptsTheAllowedAlphabetUpTo64Characters) {
  for (const std::string& id : {
           std::string("alpha"),
           std::string("A-Z_a-z-0-9"),
           repeat("a", 64),
           repeat("\u4e00", 64),  // 64 Kanji, 192 bytes
           std::string("\u3040\u30fc\u30ff\u9fff"),
       }) {
    EXPECT_TRUE(validate_endpoint_id(id).has_value()) << id;
  }
}

struct Refusal {
  std::string id;
  std::string debug;
};

TEST(EndpointId, RefusalsCarryPositionsInCharactersAndCheckLengthFirst) {
  // The NUL row passes the length 3 explicitly, because a bare literal would end at the NUL and
  // leave the valid id "a". The 0xFF row is split before "b" because b is a hex digit and would
  // otherwise be read as part of the escape.
  const Refusal cases[] = {
      {"", "Empty"},
      {repeat("a", 65), "TooLong { len: 65, max: 64 }"},
      {repeat("\u4e00", 65), "TooLong { len: 65, max: 64 }"},
      {"!" + repeat("a", 69), "TooLong { len: 70, max: 64 }"},  // length before characters
      {"agent 1", "BadChar { ch: ' ', pos: 5 }"},
      {"n\u00e9", "BadChar { ch: '\u00e9', pos: 1 }"},  // character, not byte, position
      {"\u4e00\u4e00:x", "BadChar { ch: ':', pos: 2 }"},
      {"a@b", "BadChar { ch: '@', pos: 1 }"},
      {"ok!bad?", "BadChar { ch: '!', pos: 2 }"},  // only the first is reported
      {"a\tb", "BadChar { ch: '\\t', pos: 1 }"},
      {std::string("a\0b", 3), "BadChar { ch: '\\0', pos: 1 }"},
      {"a'b", "BadChar { ch: '\\'', pos: 1 }"},
      {"a\"b", "BadChar { ch: '\"', pos: 1 }"},
      {"a\\b", "BadChar { ch: '\\\\', pos: 1 }"},
      {"a\xff"
       "b",
       "BadChar { ch: '\ufffd', pos: 1 }"},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto r = validate_endpoint_id(c.id);
    // ASSERT leaves the test here when an id is accepted, since error() below may only be read
    // when no value is held.
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().debug(), c.debug) << c.id;
  }
}

TEST(EndpointId, RefusesCharactersJustOutsideTheAllowedBlocks) {
  // wave dash, full-width A, e acute, and the neighbours of both blocks
  const std::pair<std::string, char32_t> cases[] = {
      {"ab\u301c", U'\u301c'}, {"ab\uff21", U'\uff21'}, {"ab\u00e9", U'\u00e9'},
      {"ab\u303f", U'\u303f'}, {"ab\u3100", U'\u3100'}, {"ab\u4dff", U'\u4dff'},
      {"ab\ua000", U'\ua000'},
  };
  for (const auto& [id, c] : cases) {
    auto r = validate_endpoint_id(id);
    ASSERT_FALSE(r.has_value()) << id;
    // The comparison covers every field, so len and max must match too. The position is 2 in each
    // row because "ab" precedes the character.
    EXPECT_EQ(r.error(), EndpointIdError::bad_char(c, 2)) << id;
  }
}

TEST(EndpointId, MessagesAreTheTextsCallersPrint) {
  EXPECT_EQ(validate_endpoint_id("").error().message(), "endpoint id must not be empty");
  EXPECT_EQ(validate_endpoint_id(repeat("a", 65)).error().message(),
            "endpoint id too long (65 chars; max 64)");
  EXPECT_EQ(validate_endpoint_id("agent 1").error().message(),
            "endpoint id has a disallowed character ' ' at position 5 (allowed: A-Z a-z 0-9 - _ "
            "and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)");
  // The line feed appears as a backslash and an n, so the message stays on one line.
  EXPECT_EQ(validate_endpoint_id("ab\n").error().message(),
            "endpoint id has a disallowed character '\\n' at position 2 (allowed: A-Z a-z 0-9 - _ "
            "and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)");
}

TEST(EndpointType, ReadsFixedTagsExactlyAndKeepsOpenOnes) {
  using K = EndpointType::Kind;
  // The near misses matter most: a capital letter or a trailing blank turns a fixed tag into Other
  // with the whole text kept, and "shell:a:b" loses only its first part.
  const std::pair<std::string, EndpointType> cases[] = {
      {"ready_agent", {K::ReadyAgent, ""}},
      {"live_agent", {K::LiveAgent, ""}},
      {"psyche", {K::Psyche, ""}},
      {"worker", {K::Worker, ""}},
      {"kyt_node", {K::KytNode, ""}},
      {"presence_channel", {K::PresenceChannel, ""}},
      {"shell:pwsh", {K::Shell, "pwsh"}},
      {"shell:", {K::Shell, ""}},
      {"shell:a:b", {K::Shell, "a:b"}},
      {"Shell:pwsh", {K::Other, "Shell:pwsh"}},
      {"Live_agent", {K::Other, "Live_agent"}},
      {"live_agent ", {K::Other, "live_agent "}},
      {"gateway", {K::Other, "gateway"}},
      {"", {K::Other, ""}},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(EndpointType::parse(tag), want) << tag;
}

}  // namespace
}  // namespace kyt::proto
