/*
 * Scores a candidate against a pattern of atoms, working on code points rather than bytes. The
 * constructor decodes the pattern once and keeps its folded atoms; score() then decodes each
 * candidate, holds one copy as written and one folded, and adds up atom_score over the atoms.
 * Matching reads the folded copy while bonuses read the original, because folding erases the case
 * that the camel-case bonus needs. The two copies share indices, so folding must turn one
 * character into exactly one.
 */
#include "kyt-term/fuzzy_match.h"

#include <utf8proc.h>

#include <algorithm>

#include "kyt-codec/utf8.h"

namespace kyt::term {

namespace {

// Scores in the manner of the well-known fuzzy finders: each matched
// character is worth kMatch, gaps cost, and characters at word starts and
// in consecutive runs earn bonuses.
constexpr int kMatch = 16;
constexpr int kGapStart = -3;
constexpr int kGapExtension = -1;
constexpr int kBonusBoundary = kMatch / 2;
constexpr int kBonusWhite = kBonusBoundary + 2;
constexpr int kBonusDelimiter = kBonusBoundary + 1;
constexpr int kBonusNonWord = kMatch / 2;
// Comes to 7, just under the 8 of a word start, so the B of "aB" earns a little less than the b of
// "a-b".
constexpr int kBonusCamel = kBonusBoundary + kGapExtension;
// Comes to 4, the cost of a gap of two characters.
constexpr int kBonusConsecutive = -(kGapStart + kGapExtension);
constexpr int kFirstCharMultiplier = 2;

enum class CharClass { White, NonWord, Delimiter, Lower, Upper, Letter, Number };

CharClass class_of(char32_t c) {
  // Tested first, since these are ASCII and would otherwise end up as NonWord.
  if (c == '/' || c == ',' || c == ':' || c == ';' || c == '|') return CharClass::Delimiter;
  if (c < 0x80) {
    if (c >= 'a' && c <= 'z') return CharClass::Lower;
    if (c >= 'A' && c <= 'Z') return CharClass::Upper;
    if (c >= '0' && c <= '9') return CharClass::Number;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return CharClass::White;
    return CharClass::NonWord;
  }
  if (proto::is_unicode_white_space(c)) return CharClass::White;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: return CharClass::Upper;
    case UTF8PROC_CATEGORY_LL: return CharClass::Lower;
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return CharClass::Letter;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return CharClass::Number;
    default: return CharClass::NonWord;
  }
}

bool is_word(CharClass c) { return c != CharClass::White && c != CharClass::NonWord && c != CharClass::Delimiter; }

int bonus_for(CharClass prev, CharClass cur) {
  if (is_word(cur)) {
    if (prev == CharClass::White) return kBonusWhite;
    if (prev == CharClass::Delimiter) return kBonusDelimiter;
    if (prev == CharClass::NonWord) return kBonusBoundary;
  }
  // Both neighbours are word characters here: the B of "aB" or the 1 of "a1".
  if ((prev == CharClass::Lower && cur == CharClass::Upper) ||
      (prev != CharClass::Number && cur == CharClass::Number))
    return kBonusCamel;
  if (cur == CharClass::NonWord || cur == CharClass::Delimiter) return kBonusNonWord;
  if (cur == CharClass::White) return kBonusWhite;
  return 0;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    if (n <= 0) {
      out.push_back(U'\uFFFD');
      // Skips a single byte, so the loop moves on and a valid character right after a bad byte is
      // still read.
      ++i;
      continue;
    }
    out.push_back(static_cast<char32_t>(c));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

char32_t fold_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  utf8proc_int32_t buf[8];
  const auto options =
      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK | UTF8PROC_COMPAT);
  int last = 0;
  const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 8, options, &last);
  // A combining mark is stripped to nothing; returning it unchanged keeps the folded text as long
  // as the original.
  if (n <= 0) return c;
  return static_cast<char32_t>(buf[0]);
}

// The score of one atom against the folded candidate `text` whose original
// characters are `original`, or -1 when it does not match.
int atom_score(const std::u32string& atom, const std::u32string& text, const std::u32string& original) {
  // Forward: the earliest end of a match.
  std::size_t a = 0, end = 0;
  for (std::size_t i = 0; i < text.size() && a < atom.size(); ++i) {
    if (text[i] == atom[a]) {
      ++a;
      if (a == atom.size()) end = i + 1;
    }
  }
  if (a < atom.size()) return -1;
  // Backward: the latest start of a match ending there.
  std::size_t start = end;
  // Cannot run below zero, as the forward pass found the whole atom before `end`. For "ab" in
  // "axab" it moves the start from the first a to the second, which leaves a window without a gap.
  for (std::size_t k = atom.size(); k > 0;) {
    --start;
    if (text[start] == atom[k - 1]) --k;
  }
  // Score the window.
  int score = 0;
  bool in_gap = false;
  int consecutive = 0;
  int first_bonus = 0;
  std::size_t p = 0;
  // The start of the candidate counts as following white space, so a word starting there gets the
  // highest bonus.
  CharClass prev = start > 0 ? class_of(original[start - 1]) : CharClass::White;
  for (std::size_t i = start; i < end; ++i) {
    const CharClass cur = class_of(original[i]);
    if (p < atom.size() && text[i] == atom[p]) {
      score += kMatch;
      int bonus = bonus_for(prev, cur);
      if (consecutive == 0) {
        first_bonus = bonus;
      } else {
        // A stronger boundary inside a run lifts the bonus of the characters after it as well.
        if (bonus >= kBonusBoundary && bonus > first_bonus) first_bonus = bonus;
        bonus = std::max({bonus, first_bonus, kBonusConsecutive});
      }
      // Only the bonus is doubled, not kMatch. "api" in "x/api" gives 34 + 25 + 25 = 84; in
      // "rapid" it gives 16 + 20 + 20 = 56.
      score += p == 0 ? bonus * kFirstCharMultiplier : bonus;
      in_gap = false;
      ++consecutive;
      ++p;
    } else {
      score += in_gap ? kGapExtension : kGapStart;
      in_gap = true;
      consecutive = 0;
      first_bonus = 0;
    }
    prev = cur;
  }
  // Long gaps can push the sum below zero; without the clamp such a match would be taken for the
  // -1 of no match.
  return std::max(score, 0);
}

}  // namespace

std::u32string fold_for_match(std::string_view text) {
  std::u32string out = decode(text);
  for (char32_t& c : out) c = fold_char(c);
  return out;
}

FuzzyPattern::FuzzyPattern(std::string_view pattern) {
  std::u32string atom;
  for (char32_t c : decode(pattern)) {
    if (proto::is_unicode_white_space(c)) {
      if (!atom.empty()) atoms_.push_back(std::move(atom));
      atom.clear();
      continue;
    }
    atom.push_back(fold_char(c));
  }
  if (!atom.empty()) atoms_.push_back(std::move(atom));
}

std::optional<std::uint32_t> FuzzyPattern::score(std::string_view candidate) const {
  if (atoms_.empty()) return 0;
  const std::u32string original = decode(candidate);
  std::u32string folded = original;
  for (char32_t& c : folded) c = fold_char(c);
  std::uint32_t total = 0;
  for (const std::u32string& atom : atoms_) {
    const int s = atom_score(atom, folded, original);
    // One missing atom rejects the candidate. Atoms are searched independently, so their order is
    // free and they may share characters.
    if (s < 0) return std::nullopt;
    total += static_cast<std::uint32_t>(s);
  }
  return total;
}

}  // namespace kyt::term
