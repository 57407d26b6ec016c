#pragma once
// Incremental UTF-8 decoding, a byte at a time, so characters split between
// reads decode whole. Encoding is the shared append_utf8.
#include <cstdint>
#include <string>

#include "kyt-codec/utf8.h"

namespace kyt::term {

using proto::append_utf8;

class Utf8Decoder {
 public:
  enum class Result : std::uint8_t {
    Pending,  // the byte was taken; the character is not complete yet
    Char,     // the byte completed a character (in `out`)
    Invalid,  // the byte cannot start a character: one U+FFFD, byte taken
    Break,    // the byte ends an unfinished character (one U+FFFD); the byte
              // itself was NOT taken and must be pushed again
  };

  // Pushes one byte. Each maximal invalid subpart yields exactly one U+FFFD.
  Result push(std::uint8_t b, char32_t& out) {
    if (need_ > 0) {
      if (b < lo_ || b > hi_) {
        need_ = 0;
        return Result::Break;
      }
      cp_ = (cp_ << 6) | (b & 0x3F);
      lo_ = 0x80;
      hi_ = 0xBF;
      if (--need_ > 0) return Result::Pending;
      out = cp_;
      return Result::Char;
    }
    lo_ = 0x80;
    hi_ = 0xBF;
    if (b < 0x80) {
      out = b;
      return Result::Char;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
      cp_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      cp_ = b & 0x0F;
      if (b == 0xE0) lo_ = 0xA0;  // no overlong forms
      if (b == 0xED) hi_ = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      cp_ = b & 0x07;
      if (b == 0xF0) lo_ = 0x90;
      if (b == 0xF4) hi_ = 0x8F;  // nothing above U+10FFFF
    } else {
      return Result::Invalid;
    }
    return Result::Pending;
  }

  // True while a character is unfinished.
  bool pending() const { return need_ > 0; }
  void reset() { need_ = 0; }

 private:
  char32_t cp_ = 0;
  std::uint8_t need_ = 0;
  std::uint8_t lo_ = 0x80;
  std::uint8_t hi_ = 0xBF;
};

}  // namespace kyt::term
