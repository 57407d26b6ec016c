/*
 * Checks the half-block drawing and its sizes by cutting the text into lines and counting
 * characters, not bytes. One test draws tiny hand-made module grids whose every line can be worked
 * out by hand. The other encodes a real otpauth URI, and is skipped when the encoder library
 * yields nothing.
 */
#include "kyt-pairing/terminal_qr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace kyt::pairing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    // On the last line nl is npos, and npos - start is still longer than what remains, so substr
    // takes the rest.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a three-byte block
  // character counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(TerminalQr, HalfBlocksPairRowsInsideTheQuietZone) {
  // One row of three modules: dark, light, dark; and a 3-row symbol whose odd
  // last row is drawn from its upper half alone.
  const std::string one = draw_qr({{true, false, true}});
  const auto rows = lines_of(one);
  ASSERT_EQ(rows.size(), 5u);  // 9 module rows -> 5 lines
  EXPECT_EQ(rows[0], std::string(11, ' '));
  EXPECT_EQ(rows[2], "    \u2580 \u2580    ");  // row 4 dark above, row 5 light
  const std::string three = draw_qr({{true}, {true}, {false}});
  const auto r3 = lines_of(three);
  ASSERT_EQ(r3.size(), 6u);  // 11 rows
  EXPECT_EQ(r3[2], "    \u2588    ");
  EXPECT_EQ(r3[3], "         ");
  EXPECT_EQ(one.back(), ' ') << "no line feed after the last line";
}

TEST(TerminalQr, AUriDrawsLinesOfModulesPlusEight) {
  const std::string uri =
      "otpauth://totp/kyt:lab?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=kyt&algorithm=SHA1&digits=6&period=30";
  const auto modules = encode_qr(uri);
  if (!modules) GTEST_SKIP() << "libqrencode is not installed";
  const auto drawing = render_terminal_qr(uri);
  ASSERT_TRUE(drawing);
  const auto rows = lines_of(*drawing);
  // Adding 1 before halving rounds up: 21 modules make 29 rows and 15 lines.
  EXPECT_EQ(rows.size(), (modules->size() + 8 + 1) / 2);
  for (const auto& r : rows) EXPECT_EQ(chars(r), modules->size() + 8) << r;
  EXPECT_EQ(rows.front(), std::string(modules->size() + 8, ' '));
  EXPECT_FALSE(render_terminal_qr(std::string(8000, 'x'))) << "too long for any version";
}

}  // namespace
}  // namespace kyt::pairing
