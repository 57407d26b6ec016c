#pragma once
// The fuzzy filter of the full-screen lists: a pattern of atoms separated by
// white space, every atom matched as a subsequence of the candidate, case
// folded and with accents removed; a candidate's score is the sum of its
// atoms' scores. Higher is better; only the order of scores means anything.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::term {

class FuzzyPattern {
 public:
  // The pattern's atoms: `pattern` split at white space.
  explicit FuzzyPattern(std::string_view pattern);

  // True when the pattern has no atoms (empty or only white space).
  bool empty() const { return atoms_.empty(); }

  // The candidate's score when every atom matches, else nullopt. An empty
  // pattern matches everything with score 0.
  std::optional<std::uint32_t> score(std::string_view candidate) const;

 private:
  std::vector<std::u32string> atoms_;
};

// `text` as the matcher compares it: one character per input character,
// case folded, accents removed (a character that folds to several keeps the
// first).
std::u32string fold_for_match(std::string_view text);

}  // namespace kyt::term
