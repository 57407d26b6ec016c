// The person writers' cleaning: kyt's own styling stays, everything else
// that could steer a terminal goes.
#include "kyt-cli/cli_output.h"

#include <gtest/gtest.h>

namespace kyt::cli {
namespace {

TEST(ForPerson, KeepsOwnStylingAndRemovesEveryOtherControl) {
  const std::string red = sgr("31");
  const std::string reset = sgr("0");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain\tline\n", "plain\tline\n"},
      {red + "ONLINE" + reset + "\n", "\x1b[31mONLINE\x1b[0m\n"},
      {sgr("38;5;208") + "x", "\x1b[38;5;208mx"},
      // Outside text loses its sequences, bells, carriage returns and
      // bidirectional overrides; what is left of it still shows.
      {"loc \x1b[2J\x1b]0;TITLE\x07 \u202erev\r", "loc [2J]0;TITLE rev"},
      {red + "a\x1b[8m" + "b" + reset, "\x1b[31ma[8mb\x1b[0m"},
      // A mark cut short, or one with anything but digits and ';' before its
      // end, is no styling: its escape goes like any other.
      {red.substr(0, red.size() - 1), red.substr(1, red.size() - 2)},
      {red.substr(0, red.size() - 1) + "x" + "m", red.substr(1, red.size() - 2) + "xm"},
      // A mark from another key (another run of kyt, or text that guessed
      // the form) is outside text.
      {"\x1b{0123456789abcdef}31mx", "{0123456789abcdef}31mx"},
  };
  for (const Case& c : cases) EXPECT_EQ(for_person(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kyt::cli
