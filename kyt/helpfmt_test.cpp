// The help renderer's markup and the colour decision.
#include "kyt-cli/helpfmt.h"

#include <gtest/gtest.h>

#include "kyt-cli/cli_output.h"
#include "kyt/command_help.h"

namespace kyt::cli {
namespace {

// kyt's own styling, as the person writers turn it into "\x1b[1m" and the rest.
const std::string B = sgr("1");
// The closing codes end only their own attribute: 22 turns bold off and 39 restores the default
// foreground. A code span inside strong text can therefore close without ending the bold around
// it.
const std::string b = sgr("22");
const std::string Cy = sgr("36");
const std::string cy = sgr("39");

// Copies the pieces into an owned string, so the views need to live only for the call.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

struct RenderCase {
  std::string input;
  std::string colored;
  std::string plain;
};

// A heading needs a space or tab after its marks: "#word" and "##" stay text, while "# " is an
// empty heading. A code span may run over a line break only when the next line is indented, so
// "`a\n  b`" is styled and "`a\nb`" is not. A link gives up its target only when "(" follows "]"
// directly.
TEST(HelpFmt, RendersMarkup) {
  const std::vector<RenderCase> cases = {
      // headings
      {"# Title\nsecond", cat({B, "Title", b, "\nsecond"}), "Title\nsecond"},
      {"###\tDeep\n", cat({B, "Deep", b, "\n"}), "Deep\n"},
      {"x\n## Next", cat({"x\n", B, "Next", b}), "x\nNext"},
      {"####### seven", "####### seven", "####### seven"},
      {"#word", "#word", "#word"},
      {"a # b", "a # b", "a # b"},
      {"##", "##", "##"},
      {"# ", cat({B, b}), ""},
      // strong text, which starts an output of its own
      {"**bold**", cat({B, "bold", b}), "bold"},
      {"**# head**", cat({B, B, "head", b, b}), "head"},
      {"****", "****", "****"},
      {"*one*", "*one*", "*one*"},
      {"**open", "**open", "**open"},
      {"a **x `y`** z", cat({"a ", B, "x ", Cy, "y", cy, b, " z"}), "a x y z"},
      // code spans
      {"`word`", cat({Cy, "word", cy}), "word"},
      {"``", "``", "``"},
      {"`open", "`open", "`open"},
      {"`a\nb`", "`a\nb`", "`a\nb`"},
      {"`a\n  b`", cat({Cy, "a\n  b", cy}), "a\n  b"},
      {"`a\n`", "`a\n`", "`a\n`"},
      {"`**x**`", cat({Cy, "**x**", cy}), "**x**"},
      // links
      {"[text](http://x)", "text", "text"},
      {"see [a `b`](t) now", "see a `b` now", "see a `b` now"},
      {"[text] (x)", "[text] (x)", "[text] (x)"},
      {"[text](open", "[text](open", "[text](open"},
      {"[OPTIONS] <X>", "[OPTIONS] <X>", "[OPTIONS] <X>"},
      // escape sequences pass through either way
      {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
      {"\x1b[12", "\x1b[12", "\x1b[12"},
      {"\x1bx", "\x1bx", "\x1bx"},
      // multi-byte characters are copied whole
      {"a — b → `é`", cat({"a — b → ", Cy, "é", cy}), "a — b → é"},
      {"", "", ""},
  };
  for (const RenderCase& rc : cases) {
    // The streamed input names the failing row, and EXPECT lets the rows after it still run.
    EXPECT_EQ(render_help_markdown(rc.input, true), rc.colored) << rc.input;
    EXPECT_EQ(render_help_markdown(rc.input, false), rc.plain) << rc.input;
  }
}

// One environment with the expected answer. An unset variable is nullopt, kept apart from one that
// is set but empty.
struct ColorCase {
  bool terminal;
  bool no_color;
  std::optional<std::string_view> clicolor;
  std::optional<std::string_view> force;
  bool expected;
};

// The rows fix an order of precedence. A force value of "1" wins even with NO_COLOR set and no
// terminal; next NO_COLOR turns colour off; then the stream must be a terminal, where CLICOLOR "0"
// still turns colour off.
TEST(HelpFmt, ColorDecision) {
  const std::vector<ColorCase> cases = {
      {false, false, std::nullopt, "1", true},       // forced onto a redirected stream
      {false, true, std::nullopt, "1", true},        // force beats NO_COLOR
      {true, true, std::nullopt, std::nullopt, false},
      {true, true, std::nullopt, "0", false},        // "0" is no force
      {true, true, std::nullopt, "", false},         // empty is no force
      {false, false, std::nullopt, "0", false},
      {true, false, "0", std::nullopt, false},
      {true, false, "1", std::nullopt, true},
      {false, false, "1", std::nullopt, false},      // CLICOLOR never forces
      {true, false, "10", std::nullopt, true},       // longer than one byte: ignored
      {false, false, "10", std::nullopt, false},
      {true, false, "", std::nullopt, true},
      {true, false, std::nullopt, std::nullopt, true},
      {false, false, std::nullopt, std::nullopt, false},
  };
  for (const ColorCase& k : cases) {
    EXPECT_EQ(color_decision(k.terminal, k.no_color, k.clicolor, k.force), k.expected)
        << "terminal=" << k.terminal << " NO_COLOR=" << k.no_color << " CLICOLOR=" << k.clicolor.value_or("<unset>")
        << " CLICOLOR_FORCE=" << k.force.value_or("<unset>");
  }
}

// With width 8, "api" gets five spaces of padding and then the two that separate the columns.
// "toolongname" is wider than the column: it is neither cut nor padded, and keeps the two spaces
// even though its help is empty.
TEST(HelpFmt, CommandRows) {
  const HelpRow rows[] = {{"api", "Harness"}, {"endpoint", "Endpoint ops"}, {"toolongname", ""}};
  EXPECT_EQ(format_command_rows(rows, 8),
            "  api       Harness\n"
            "  endpoint  Endpoint ops\n"
            "  toolongname  \n");
  // No rows give an empty string, not a lone line break.
  EXPECT_EQ(format_command_rows({}, 8), "");
  // 65535 is the largest width accepted; one more must throw instead of being cut down to 16 bits.
  EXPECT_NO_THROW(format_command_rows(rows, 65535));
  EXPECT_THROW(format_command_rows(rows, 65536), FatalError);
}

}  // namespace
}  // namespace kyt::cli
