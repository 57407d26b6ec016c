// Standard input read whole, over a real pipe, however its writer splits it.
#include "kyt-cli/message_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <thread>

namespace kyt::cli {
namespace {

// Input of `size` bytes that shows any byte lost, doubled or moved.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 31 + i / 251) % 26);
  return s;
}

// Reads standard input while a pipe on it is written `piece` bytes at a time.
std::expected<std::string, std::pair<std::string, int>> read_written(const std::string& input, std::size_t piece) {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(std::make_pair(std::string(), errno));
  const int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size(); at += piece)
      if (::write(fds[1], input.data() + at, std::min(piece, input.size() - at)) < 0) break;
    ::close(fds[1]);
  });
  auto got = read_stdin_bytes();
  writer.join();
  ::dup2(saved, 0);
  ::close(saved);
  return got;
}

// Short input, input that just fills the first buffer, and long input that
// goes on into the growing string, in whole and in odd pieces.
TEST(ReadStdinBytes, TakesEveryByteWhateverItsLengthAndPieces) {
  struct Case {
    std::size_t size;
    std::size_t piece;
  };
  const Case cases[] = {{0, 1},        {5, 5},         {4095, 4095},     {4096, 4096},
                        {4097, 1000},  {9000, 1},      {300000, 7919},   {300000, 65536}};
  for (const Case& c : cases) {
    const std::string input = pattern(c.size);
    auto got = read_written(input, c.piece);
    ASSERT_TRUE(got) << c.size << "/" << c.piece << ": errno " << got.error().second;
    EXPECT_EQ(got->size(), input.size()) << c.size << "/" << c.piece;
    EXPECT_TRUE(*got == input) << c.size << "/" << c.piece;
  }
}

// A pasted answer loses the white space around it, Unicode spaces included;
// what is inside stays, and an answer of white space alone is none.
TEST(PromptAnswer, TrimsUnicodeWhiteSpaceAround) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"123456", "123456"},
      {" \t123456\r", "123456"},
      {"\u3000123456\u3000", "123456"},
      {"\u00a0123 456\u00a0 ", "123 456"},
      {"\u2003home lab\u2028", "home lab"},
      {"\u3000 \u00a0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(prompt_answer(line), want) << line;
}

}  // namespace
}  // namespace kyt::cli
