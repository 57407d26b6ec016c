/*
 * Checks both phrasings against the same code and signal pairs, then the split of shell statuses
 * into codes and signals.
 */
#include "kyt-platform/exit_words.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kyt::platform {
namespace {

TEST(ExitWords, AnExitCodeOrTheSignalInOneSetOfWords) {
  struct Case {
    std::optional<int> code;
    std::optional<int> signal;
    std::string after_name;
    std::string bracketed;
  };
  // Code 0 is a value that is present, so it must read as an exit code and not fall through to the
  // signal wording.
  const std::vector<Case> cases = {
      {0, std::nullopt, "exited with code 0", "exit code 0"},
      {3, std::nullopt, "exited with code 3", "exit code 3"},
      {std::nullopt, 9, "was killed by signal 9", "killed by signal 9"},
      {std::nullopt, std::nullopt, "was ended by a signal", "ended by a signal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exit_words(c.code, c.signal), c.after_name);
    EXPECT_EQ(end_words(c.code, c.signal), c.bracketed);
  }
}

TEST(ExitWords, AShellsStatusPast128IsTheSignalThatKilledTheProgram) {
  // 129 and 192 are the first and last statuses read as signals; 128 and 193 lie just outside and
  // stay codes.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "exit code 0"},          {128, "exit code 128"},      {129, "killed by signal 1"},
      {137, "killed by signal 9"}, {192, "killed by signal 64"}, {193, "exit code 193"},
      {255, "exit code 255"},
  };
  for (const auto& [status, words] : cases) EXPECT_EQ(status_end_words(status), words) << status;
}

}  // namespace
}  // namespace kyt::platform
