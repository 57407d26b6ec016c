#include "kyt-codec/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kyt::proto {
namespace {

const std::string R = "\xef\xbf\xbd";  // U+FFFD

TEST(Utf8, WellFormedBoundaries) {
  for (const char* ok : {
           "",
           "abc",
           "\x7f",
           "\xc2\x80",
           "\xdf\xbf",  // first and last two-byte
           "\xe0\xa0\x80",
           "\xed\x9f\xbf",  // U+0800, U+D7FF
           "\xee\x80\x80",
           "\xef\xbf\xbf",  // U+E000, U+FFFF
           "\xf0\x90\x80\x80",
           "\xf4\x8f\xbf\xbf",  // U+10000, U+10FFFF
           "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       }) {
    EXPECT_TRUE(utf8_valid(ok)) << ok;
  }
  EXPECT_TRUE(utf8_valid(std::string("a\0b", 3)));
}

TEST(Utf8, IllFormed) {
  struct Case {
    std::string bytes;
    std::size_t prefix;  // longest well-formed prefix
  };
  const Case cases[] = {
      {"\xc0\x80", 0},                  // overlong NUL
      {"\xc1\xbf", 0},                  // overlong
      {"\xe0\x80\x80", 0},              // overlong three-byte
      {"\xe0\x9f\xbf", 0},              //
      {"\xf0\x80\x80\x80", 0},          // overlong four-byte
      {"\xf0\x8f\xbf\xbf", 0},          //
      {"\xed\xa0\x80", 0},              // surrogate U+D800
      {"\xed\xbf\xbf", 0},              // surrogate U+DFFF
      {"\xf4\x90\x80\x80", 0},          // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},          //
      {"\xff", 0},                      //
      {"\x80", 0},                      // lone continuation byte
      {"ab\xc3", 2},                    // truncated at the end
      {"ab\xe2\x82", 2},                //
      {"ab\xf0\x9f\x98", 2},            //
      {"ab\xc3\xa9\xff", 4},            //
      {"\xe2\x82\xac\xe2\x28\xa1", 3},  // bad second byte
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(utf8_valid(c.bytes)) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_valid_prefix(c.bytes), c.prefix) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain \xc3\xa9", "plain \xc3\xa9"},
      // A truncated sequence is one unit; a byte that cannot continue it
      // starts afresh.
      {"a\xf1\x80\x80\xe1\x80\xc2"
       "b\x80"
       "c\x80\xbf"
       "d",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xc0\xaf", R + R},                  // overlong: every byte alone
      {"\xe0\x80\x80", R + R + R},          //
      {"\xed\xa0\x80", R + R + R},          // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xf0\x9f\x98", R},                  // truncated at the end
      {"\xf0\x9f\x98"
       "x",
       R + "x"},
      {"\xe2\x82\xac\xff\xe2\x82\xac", "\xe2\x82\xac" + R + "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, DecodeStep) {
  auto st = utf8_decode_step("\xe6\x97\xa5x");
  EXPECT_TRUE(st.valid);
  EXPECT_EQ(st.len, 3u);
  EXPECT_EQ(st.cp, U'\u65e5');
  st = utf8_decode_step("\xf0\x9f\x98");
  EXPECT_FALSE(st.valid);
  EXPECT_EQ(st.len, 3u);
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeSet) {
  const char32_t white[] = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,   0xa0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  int count = 0;
  for (char32_t c = 0; c <= 0x10ffff; ++c) {
    if (is_unicode_white_space(c)) {
      ++count;
      EXPECT_NE(std::find(std::begin(white), std::end(white), c), std::end(white))
          << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_EQ(count, 25);
  for (char32_t c : white)
    EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Utf8, Trimming) {
  const std::string ws =
      "\t\n\v\f\r \xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xaf\xe3\x80\x80";
  EXPECT_EQ(trim_white_space(ws + "a b" + ws), "a b");
  EXPECT_EQ(trim_white_space_start(ws + "a b" + ws), "a b" + ws);
  EXPECT_EQ(trim_white_space_end(ws + "a b" + ws), ws + "a b");
  EXPECT_EQ(trim_white_space(ws), "");
  EXPECT_EQ(trim_white_space(""), "");
  // Not white space: zero width space, BOM, U+180E, the information separators.
  for (const char* keep : {"\xe2\x80\x8b", "\xef\xbb\xbf", "\xe1\xa0\x8e", "\x1c", "\x1f"}) {
    EXPECT_EQ(trim_white_space(std::string(keep) + "x" + keep), std::string(keep) + "x" + keep);
  }
  // A multi-byte character ending in a byte that looks like a trailing NEL
  // continuation is not cut.
  EXPECT_EQ(trim_white_space_end("\xe2\x82\x85"), "\xe2\x82\x85");
  // Ill-formed bytes stop trimming and are kept.
  EXPECT_EQ(trim_white_space(" \x85 "), "\x85");
  // The ASCII trim takes the six ASCII blanks only, whatever the bytes.
  EXPECT_EQ(trim_ascii_white_space(" \t\n\v\f\ra b\r\n"), "a b");
  EXPECT_EQ(trim_ascii_white_space("\xc2\xa0x\x85"), "\xc2\xa0x\x85");
  EXPECT_EQ(trim_ascii_white_space(" \t "), "");
  EXPECT_EQ(trim_ascii_white_space(""), "");
}

}  // namespace
}  // namespace kyt::proto
