/*
 * Checks the parser by recording its handler calls as one compact string and comparing that with
 * the expected text. A table covers text, controls, CSI, ESC and OSC sequences, skipped strings
 * and malformed UTF-8; a second test drives the parameter and length limits. Inputs go through
 * parse(), which uses a new parser and recorder, so no state passes from one case to the next.
 */
#include "kyt-term/vt_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyt::term {
namespace {

// Writes every action as a short text so a whole run compares as one string:
// P(text) for a run of printed characters (U+ for non-ASCII), X(hex) for a
// control, C(params|inter|final), E(inter|final), O(p1,p2,...).
class Recorder : public VtHandler {
 public:
  // Has an unclosed P( while a text run is open; finish() closes it before the log is compared.
  std::string log;

  void print(char32_t c) override {
    // Neighbouring characters share one P(...). Since print_ascii() is not overridden, ASCII runs
    // also arrive here one by one, and the log does not depend on how the parser grouped them.
    if (!in_print_) {
      log += "P(";
      in_print_ = true;
    }
    if (c < 0x80) {
      log.push_back(static_cast<char>(c));
    } else {
      // The longest Unicode character gives <10FFFF>, 8 characters and the terminator.
      char buf[16];
      std::snprintf(buf, sizeof buf, "<%X>", static_cast<unsigned>(c));
      log += buf;
    }
  }
  void execute(std::uint8_t b) override {
    // Every action other than printing closes the open text run first, so the log keeps the order
    // of events.
    close();
    char buf[8];
    std::snprintf(buf, sizeof buf, "X(%02X)", b);
    log += buf;
  }
  void csi_dispatch(const CsiParams& p, std::span<const std::uint8_t> inter,
                    std::uint8_t final_byte) override {
    close();
    log += "C(";
    // An empty list writes nothing before the first bar, while a single missing value writes 0, so
    // the two can be told apart.
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (i > 0) log += ";";
      auto values = p.param(i);
      for (std::size_t j = 0; j < values.size(); ++j) {
        if (j > 0) log += ":";
        log += std::to_string(values[j]);
      }
    }
    log += "|";
    for (auto b : inter) log.push_back(static_cast<char>(b));
    log += "|";
    log.push_back(static_cast<char>(final_byte));
    log += ")";
  }
  void esc_dispatch(std::span<const std::uint8_t> inter, std::uint8_t final_byte) override {
    close();
    log += "E(";
    for (auto b : inter) log.push_back(static_cast<char>(b));
    log += "|";
    log.push_back(static_cast<char>(final_byte));
    log += ")";
  }
  void osc_dispatch(std::span<const std::string_view> params) override {
    close();
    log += "O(";
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i > 0) log += ",";
      log += params[i];
    }
    log += ")";
  }
  std::string finish() {
    close();
    return log;
  }

 private:
  void close() {
    if (in_print_) log += ")";
    in_print_ = false;
  }
  bool in_print_ = false;
};

std::string parse(std::string_view bytes) {
  VtParser p;
  Recorder r;
  p.advance(r, bytes);
  return r.finish();
}

struct ParserCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(VtParser, Actions) {
  // Where a string ends with ST, the expected text has E(|\) because the parser reports the
  // backslash as an ESC sequence of its own. Some literals are split in two because a hex escape
  // would otherwise take in a following letter such as a or b.
  const std::vector<ParserCase> cases = {
      {"text and controls", "ab\r\ncd\x07", "P(ab)X(0D)X(0A)P(cd)X(07)"},
      {"DEL ignored",
       "a\x7f"
       "b",
       "P(ab)"},
      {"csi no params", "\x1b[m", "C(||m)"},
      {"csi params", "\x1b[1;22H", "C(1;22||H)"},
      {"empty params are zero", "\x1b[;5;H", "C(0;5;0||H)"},
      {"colon sub-values", "\x1b[38:2::10:20:30m", "C(38:2:0:10:20:30||m)"},
      {"private marker", "\x1b[?1049h", "C(1049|?|h)"},
      {"intermediate", "\x1b[2 q", "C(2| |q)"},
      {"saturates at 65535", "\x1b[99999999999A", "C(65535||A)"},
      {"control inside csi acts at once", "\x1b[1\n2H", "X(0A)C(12||H)"},
      {"marker after params ignores the sequence", "\x1b[1?hX", "P(X)"},
      {"param after intermediate ignores", "\x1b[ 1qY", "P(Y)"},
      {"three intermediates ignored", "\x1b[?  qZ", "P(Z)"},
      {"can aborts",
       "\x1b[12\x18"
       "A",
       "P(A)"},
      {"esc restarts", "\x1b[12\x1b[3A", "C(3||A)"},
      {"esc sequences",
       "\x1b"
       "7\x1b(B\x1b#8",
       "E(|7)E((|B)E(#|8)"},
      {"osc bel", "\x1b]2;hello\x07", "O(2,hello)"},
      {"osc st", "\x1b]0;a;b\x1b\\", "O(0,a,b)E(|\\)"},
      {"osc empty", "\x1b]\x07", "O()"},
      {"osc ignores controls", "\x1b]2;a\nb\x07", "O(2,ab)"},
      {"osc cancelled", "\x1b]2;x\x18y", "P(y)"},
      {"dcs skipped", "\x1bPq#0;1;2\x1b\\ok", "E(|\\)P(ok)"},
      {"apc skipped", "\x1b_Gf=100;data\x1b\\z", "E(|\\)P(z)"},
      {"utf8", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "P(<E9><4E2D><1F600>)"},
      {"stray continuation",
       "\x80"
       "a",
       "P(<FFFD>a)"},
      {"truncated then ascii",
       "\xe4\xb8"
       "a",
       "P(<FFFD>a)"},
      {"truncated then escape", "\xe4\x1b[A", "P(<FFFD>)C(||A)"},
      {"overlong", "\xc0\xaf", "P(<FFFD><FFFD>)"},
      {"surrogate", "\xed\xa0\x80", "P(<FFFD><FFFD><FFFD>)"},
      {"above max", "\xf4\x90\x80\x80", "P(<FFFD><FFFD><FFFD><FFFD>)"},
      {"non-ascii inside csi drops the sequence", "\x1b[1\xc3\xa9", "P(<E9>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.input), c.expected) << c.name;
}

TEST(VtParser, LimitsParametersAndOscLength) {
  std::string many = "\x1b[";
  // Each number is followed by a ';', so the input holds 41 values with the empty last one. The
  // first 32 are kept, and the sequence is still dispatched.
  for (int i = 1; i <= 40; ++i) many += std::to_string(i) + ";";
  many += "m";
  std::string expect = "C(";
  for (int i = 1; i <= 32; ++i) expect += (i > 1 ? ";" : "") + std::to_string(i);
  expect += "||m)";
  EXPECT_EQ(parse(many), expect);

  // Sub-values count against the same limit.
  std::string subs = "\x1b[1";
  for (int i = 0; i < 100; ++i) subs += ":7";
  subs += "m";
  std::string out = parse(subs);
  // The leading 1 takes one of the 32 places, leaving 31 for the sevens.
  EXPECT_EQ(std::count(out.begin(), out.end(), '7'), 31);

  // 20 OSC parameters: the 16th keeps the rest with its ';'.
  std::string osc = "\x1b]0";
  // This makes 19 separators. The first 15 split the string, and the other four stay inside the
  // last part.
  for (int i = 1; i < 20; ++i) osc += ";" + std::to_string(i);
  osc += "\x07";
  EXPECT_EQ(parse(osc), "O(0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15;16;17;18;19)");

  std::string longer = "\x1b]2;" + std::string(5000, 'x') + "\x07";
  std::string got = parse(longer);
  // The 1024 bytes kept include the 2 and the ';', which leaves 1022 for the text.
  EXPECT_EQ(got, "O(2," + std::string(1022, 'x') + ")");
}

}  // namespace
}  // namespace kyt::term
