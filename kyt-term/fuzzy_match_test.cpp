// The fuzzy filter: what matches, and which candidates rank first.
#include "kyt-term/fuzzy_match.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kyt::term {
namespace {

// The candidates that match, best first (ties keep their order).
std::vector<std::string> ranked(std::string_view pattern, std::vector<std::string> candidates) {
  const FuzzyPattern p(pattern);
  std::vector<std::pair<std::string, std::uint32_t>> scored;
  for (std::string& c : candidates)
    if (const auto s = p.score(c)) scored.emplace_back(std::move(c), *s);
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& [c, s] : scored) out.push_back(std::move(c));
  return out;
}

TEST(FuzzyMatch, WhatMatches) {
  struct Case {
    std::string pattern, candidate;
    bool matches;
  };
  const std::vector<Case> cases{
      {"abc", "a-b-c", true},       {"abc", "acb", false},        {"ABC", "xabcx", true},
      {"cafe", "Caf\u00C9-bot", true},  // case folded, accent removed
      {"\u00E9t\u00E9", "ete", true},   {"a b", "b-a", true},     {"a z", "abc", false},
      {"  ", "anything", true},     {"", "", true},               {"x", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FuzzyPattern(c.pattern).score(c.candidate).has_value(), c.matches) << c.pattern << " / " << c.candidate;
  EXPECT_TRUE(FuzzyPattern(" \t ").empty());
}

TEST(FuzzyMatch, Orderings) {
  // Word starts after a delimiter beat the middle of a word; runs beat gaps.
  EXPECT_EQ(ranked("api", {"rxaxpxi", "rapid", "x/api"}), (std::vector<std::string>{"x/api", "rapid", "rxaxpxi"}));
  EXPECT_EQ(ranked("bot", {"xbxoxt", "robotics", "my:bot"}), (std::vector<std::string>{"my:bot", "robotics", "xbxoxt"}));
  // Word starts count even across gaps.
  EXPECT_EQ(ranked("api", {"rapid", "a-p-i"}), (std::vector<std::string>{"a-p-i", "rapid"}));
  // Atoms' scores add up: both atoms at word starts rank first.
  EXPECT_EQ(ranked("dev api", {"apidev", "dev|api", "devapi"}).front(), "dev|api");
}

}  // namespace
}  // namespace kyt::term
