#pragma once
// UTF-8 validation, lossy decoding and Unicode white-space trimming.
#include <cstddef>
#include <string>
#include <string_view>

namespace kyt::proto {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool utf8_valid(std::string_view bytes);

// Byte length of the longest well-formed UTF-8 prefix of `bytes`.
std::size_t utf8_valid_prefix(std::string_view bytes);

// `bytes` with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// One decoding step at the start of `bytes` (not empty): a well-formed
// character and its length, or, for an ill-formed start, valid == false and
// the length of the maximal invalid subpart (at least 1), the unit that one
// U+FFFD stands for.
struct Utf8Step {
  std::size_t len;
  bool valid;
  char32_t cp;  // 0 when not valid
};
Utf8Step utf8_decode_step(std::string_view bytes);

// Appends the UTF-8 form of `c` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

// True for code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` (valid UTF-8) without leading / trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// `text` (any bytes) without leading / trailing ASCII white space: space,
// tab, line feed, vertical tab, form feed and carriage return.
std::string_view trim_ascii_white_space(std::string_view text);

}  // namespace kyt::proto
