#pragma once
// The command lines of a guide or of the README, as the doc-line tests read
// them: code blocks (lines indented by four spaces), and in a block each
// command (after "$ ") with the lines printed after it. Header-only.
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::testing {

// The code blocks of a guide: each run of lines indented by four spaces,
// the indent taken off, a line feed after each line.
inline std::vector<std::string> code_blocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::istringstream lines(text);
  bool in_block = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("    ")) {
      in_block = false;
      continue;
    }
    if (!in_block) blocks.emplace_back();
    in_block = true;
    blocks.back() += line.substr(4) + "\n";
  }
  return blocks;
}

// A command of a README block (after "$ ") with the lines printed after it,
// as patterns ("…" stands for what differs between runs).
struct Step {
  std::string command;
  std::vector<std::string> printed;
};

inline std::vector<Step> steps_of(const std::string& block) {
  std::vector<Step> steps;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("$ ")) {
      steps.push_back({line.substr(2), {}});
    } else if (!steps.empty()) {
      std::string pattern;
      for (const char c : line) pattern += std::string(std::strchr(".^$|()[]{}*+?\\", c) != nullptr && c ? "\\" : "") + c;
      steps.back().printed.push_back(std::regex_replace(pattern, std::regex("\u2026"), ".*"));
    }
  }
  return steps;
}

// What `step` prints, as one pattern for std::regex_match: its lines, each
// ending in a line feed.
inline std::regex printed_pattern(const Step& step) {
  std::string want;
  for (const std::string& p : step.printed) want += p + "\n";
  return std::regex(want);
}

// The README's code block that holds `part`; empty when none does.
inline std::string readme_block(const std::string& readme, const std::string& part) {
  for (const std::string& b : code_blocks(readme))
    if (b.find(part) != std::string::npos) return b;
  return {};
}

// The README of this source tree.
inline std::string readme_text() { return read_file(kyt_source_dir() / "README.md"); }

}  // namespace kyt::testing
