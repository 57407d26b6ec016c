#include "kyt-codec/debug_escape.h"

#include <gtest/gtest.h>

namespace kyt::proto {
namespace {

TEST(DebugEscape, Texts) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {R"(C:\path)", R"("C:\\path")"},
      {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u{85}\u{a0}\u{ad}")"},  // NEL, no-break space, soft hyphen
      {"\xe2\x80\x8b\xe2\x80\xa8\xe3\x80\x80", R"("\u{200b}\u{2028}\u{3000}")"},
      {"e\xcc\x81", R"("e\u{301}")"},     // combining acute accent
      {"\xe2\x80\x8c", R"("\u{200c}")"},  // zero width non-joiner
      {"\xf0\x9f\x91\x8b\xf0\x9f\x8f\xbd",
       "\"\xf0\x9f\x91\x8b\xf0\x9f\x8f\xbd\""},  // emoji modifier kept
      {"\xee\x80\x80", R"("\u{e000}")"},         // private use
      {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},   // noncharacter
      {"\xcd\xb8", R"("\u{378}")"},              // unassigned
      {"\xf3\xa0\x80\x81", R"("\u{e0001}")"},    // language tag
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},      // U+FFFD is printable
      {"a\xff"
       "b\xe2\x82",
       R"("a\xffb\xe2\x82")"},  // bytes that are not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(DebugEscape, Characters) {
  struct Case {
    char32_t in;
    std::string out;
  };
  const Case cases[] = {
      {U'a', "'a'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U' ', "' '"},
      {U':', "':'"},
      {U'@', "'@'"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {U'\0', R"('\0')"},
      {U'\t', R"('\t')"},
      {0x7f, R"('\u{7f}')"},
      {0x301, R"('\u{301}')"},
      {0x3042, "'\xe3\x81\x82'"},
      {0x1f600, "'\xf0\x9f\x98\x80'"},
      {0xa0, R"('\u{a0}')"},
      {0xd800, R"('\u{d800}')"},
      {0x110000, R"('\u{110000}')"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(debug_char(c.in), c.out) << std::hex << static_cast<std::uint32_t>(c.in);
}

}  // namespace
}  // namespace kyt::proto
