/*
 * Pins the exact text of both quotings and of the hints built on them, then checks the elevation
 * answer and program path of the running test process.
 */
#include "kyt-cli/elevated_relaunch.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kyt::cli {
namespace {

TEST(ElevatedRelaunch, ShellQuoting) {
  // The accented letter is two bytes outside ASCII, so it is quoted though it needs no escape; the
  // dollar sign is quoted so that the shell does not expand it.
  const std::pair<std::string, std::string> cases[] = {
      {"azAZ09-_./:@=+,", "azAZ09-_./:@=+,"},
      {"subnet", "subnet"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"$HOME", "'$HOME'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_shell_arg(in), out) << in;
}

TEST(ElevatedRelaunch, WindowsQuotingAndJoining) {
  // Backslashes in the raw strings are literal: the two before the inner quote come out as five,
  // and the two at the end of the second case as four, while those before ordinary letters stay
  // single.
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Program Files\kyt)", R"("C:\Program Files\kyt")"},
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(x\\"y)", R"("x\\\\\"y")"},
      {"", R"("")"},
      {"line\nfeed", "line\nfeed"},
      {R"(plain\path)", R"(plain\path)"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_windows_arg(in), out) << in;
  EXPECT_EQ(join_quoted_args({"subnet", "create", "my lab"}), R"(subnet create "my lab")");
  EXPECT_EQ(join_quoted_args({}), "");
}

TEST(ElevatedRelaunch, DisplayHintAndElevation) {
  EXPECT_EQ(quote_command_display("/usr/bin/kyt", {"subnet", "join", "my lab"}),
            "run as administrator:\n  sudo /usr/bin/kyt subnet join 'my lab'");
  EXPECT_EQ(elevation_hint("ELEVATION_REQUIRED: joining changes trust", "kyt", {"subnet", "join"}),
            "ELEVATION_REQUIRED: joining changes trust\nre-run elevated:\n  run as administrator:\n"
            "  sudo kyt subnet join");
  // With a data home and runtime folder of its own, the copied line keeps
  // them under sudo.
  EXPECT_EQ(elevation_hint("ELEVATION_REQUIRED: x", "/opt/my kyt", {"subnet", "leave", "it's"},
                           {"KYT_HOME", "XDG_RUNTIME_DIR"}),
            "ELEVATION_REQUIRED: x\nre-run elevated:\n  run as administrator:\n"
            "  sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR '/opt/my kyt' subnet leave 'it'\\''s'");
  EXPECT_EQ(is_process_elevated(), ::geteuid() == 0 ? Elevation::Elevated : Elevation::NotElevated);
  const std::string program = relaunch_program();
  // relaunch_program reads the image of the running process, so this holds only while the test
  // binary's name ends in cli_tests.
  EXPECT_TRUE(program.ends_with("cli_tests")) << program;
}

}  // namespace
}  // namespace kyt::cli
