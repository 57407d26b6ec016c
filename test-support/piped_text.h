#pragma once
// Input for tests that pipe text into an attached terminal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kyt::testing {

// `size` bytes of printable lines, none like its neighbours, so a lost,
// doubled or moved piece shows.
inline std::string piped_text(std::size_t size) {
  std::string text;
  text.reserve(size + 128);
  char number[32];
  for (std::uint64_t line = 0; text.size() < size; ++line) {
    std::snprintf(number, sizeof number, "%012llu ", static_cast<unsigned long long>(line));
    text += number;
    for (std::uint64_t i = 0; i < 64; ++i) text.push_back(static_cast<char>('!' + (line * 31 + i * 7) % 94));
    text.push_back('\n');
  }
  text.resize(size);
  return text;
}

}  // namespace kyt::testing
