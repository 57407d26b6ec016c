/*
 * Turns a byte stream into handler calls. advance() hands runs of plain text over whole and passes
 * other bytes to step(), which picks a routine by the current state; that routine collects,
 * changes state or dispatches. Collected intermediates, numbers and string bytes stay in members
 * between calls, so entering a sequence has to reset what an earlier one left behind. ESC, CAN and
 * SUB are tested first in the sequence states, so they can end a sequence at any point.
 */
#include "kyt-term/vt_parser.h"

#include <algorithm>

namespace kyt::term {
namespace {

constexpr std::uint8_t kEscByte = 0x1B;
constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;
constexpr std::uint8_t kDel = 0x7F;
constexpr char32_t kReplacement = 0xFFFD;
constexpr std::uint32_t kValueMax = 65535;

}  // namespace

// ---- CsiParams --------------------------------------------------------------

std::span<const std::uint16_t> CsiParams::param(std::size_t i) const {
  if (i >= params_) return {};
  // A parameter ends where the next one starts, the last one at the end of the stored values. For
  // 4:3;1 the values are 4, 3, 1 and the starts 0, 2, so parameter 0 covers two values and
  // parameter 1 covers one.
  std::size_t end = i + 1 < params_ ? start_[i + 1] : values_;
  return std::span(value_.data() + start_[i], end - start_[i]);
}

std::uint16_t CsiParams::first(std::size_t i) const {
  return i < params_ ? value_[start_[i]] : 0;
}

void CsiParams::clear() {
  values_ = 0;
  params_ = 0;
}

void CsiParams::push_param(std::uint16_t value) {
  // Parameters and sub-values share one limit of 32, which also keeps the start index within its
  // array and within a byte.
  if (full()) return;
  start_[params_++] = static_cast<std::uint8_t>(values_);
  value_[values_++] = value;
}

bool CsiParams::push_subvalue(std::uint16_t value) {
  // A sub-value needs a parameter to belong to.
  if (full() || params_ == 0) return false;
  value_[values_++] = value;
  return true;
}

// ---- VtParser ---------------------------------------------------------------

void VtParser::advance(VtHandler& handler, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Printable ASCII in the ground state is most of any output: hand it over
    // in runs.
    if (state_ == State::Ground && !utf8_.pending()) {
      // A pending UTF-8 character must not come this way: an ASCII byte has to end it with U+FFFD
      // before being printed itself.
      std::size_t j = i;
      while (j < n && p[j] >= 0x20 && p[j] < kDel) ++j;
      if (j > i) {
        handler.print_ascii(std::span(p + i, j - i));
        i = j;
        continue;
      }
    }
    step(handler, p[i++]);
  }
}

void VtParser::step(VtHandler& h, std::uint8_t b) {
  switch (state_) {
    case State::Ground:
      ground(h, b);
      return;
    case State::Escape:
    case State::EscapeIntermediate:
      escape(h, b);
      return;
    case State::CsiEntry:
    case State::CsiParam:
    case State::CsiIntermediate:
    case State::CsiIgnore:
      csi(h, b);
      return;
    case State::OscString:
      osc(h, b);
      return;
    case State::IgnoreString:
      // ESC ends the string whatever follows it. The backslash of an ST is then read in the Escape
      // state and reaches the handler as an ordinary ESC sequence.
      if (b == kEscByte) {
        enter_escape();
      } else if (b == kCan || b == kSub) {
        state_ = State::Ground;
      }
      return;
  }
}

void VtParser::ground(VtHandler& h, std::uint8_t b) {
  if (utf8_.pending() || b >= 0x80) {
    char32_t cp = 0;
    switch (utf8_.push(b, cp)) {
      case Utf8Decoder::Result::Pending:
        return;
      case Utf8Decoder::Result::Char:
        h.print(cp);
        return;
      case Utf8Decoder::Result::Invalid:
        h.print(kReplacement);
        return;
      case Utf8Decoder::Result::Break:
        // The byte cut an unfinished character short; it is read afresh.
        h.print(kReplacement);
        // This recurses once at most, since Break has already cleared the decoder's pending state.
        ground(h, b);
        return;
    }
    return;
  }
  if (b >= 0x20 && b < kDel) {
    h.print(b);
  } else if (b == kEscByte) {
    enter_escape();
  } else if (b < 0x20) {
    h.execute(b);
  }
  // DEL is ignored.
}

void VtParser::enter_escape() {
  state_ = State::Escape;
  inter_len_ = 0;
  too_many_intermediates_ = false;
}

void VtParser::enter_csi() {
  state_ = State::CsiEntry;
  inter_len_ = 0;
  too_many_intermediates_ = false;
  params_.clear();
  value_ = 0;
  // Tells a sequence without parameters (ESC [ m, empty list) from one with an empty parameter
  // (ESC [ ; m, two zeros).
  value_open_ = false;
  next_is_sub_ = false;
  params_overflow_ = false;
}

void VtParser::collect_intermediate(std::uint8_t b) {
  if (inter_len_ < kMaxIntermediates) {
    inter_[inter_len_++] = b;
  } else {
    too_many_intermediates_ = true;
  }
}

void VtParser::escape(VtHandler& h, std::uint8_t b) {
  if (b == kEscByte) {
    enter_escape();
    return;
  }
  if (b == kCan || b == kSub) {
    state_ = State::Ground;
    return;
  }
  if (b >= 0x80) {  // not part of any escape sequence: drop it, read the byte as text
    state_ = State::Ground;
    ground(h, b);
    return;
  }
  if (b < 0x20) {
    h.execute(b);
    return;
  }
  if (b == kDel) return;
  if (b < 0x30) {
    collect_intermediate(b);
    state_ = State::EscapeIntermediate;
    return;
  }
  // A final byte 0x30-0x7E.
  if (state_ == State::Escape) {
    // These bytes open a CSI or a string only directly after ESC. After an intermediate, as in ESC
    // ( P, they are plain final bytes.
    switch (b) {
      case '[':
        enter_csi();
        return;
      case ']':
        state_ = State::OscString;
        osc_.clear();
        osc_splits_ = 0;
        return;
      case 'P':  // DCS
      case 'X':  // SOS
      case '^':  // PM
      case '_':  // APC
        state_ = State::IgnoreString;
        return;
      default:
        break;
    }
  }
  state_ = State::Ground;
  if (!too_many_intermediates_) h.esc_dispatch(std::span(inter_.data(), inter_len_), b);
}

void VtParser::csi_digit(std::uint8_t b) {
  value_open_ = true;
  // Clamping at each digit keeps the product within 32 bits however long the number is: the
  // largest intermediate result is 655359. For 70000 the value runs 7, 70, 700, 7000, then 65535.
  value_ = std::min<std::uint32_t>(value_ * 10 + (b - '0'), kValueMax);
}

void VtParser::finish_csi_value() {
  if (!params_overflow_) {
    if (params_.full()) {
      params_overflow_ = true;
    } else if (next_is_sub_) {
      // Cannot fail here: the list is not full, and the first value of a sequence goes in through
      // push_param because next_is_sub_ starts false.
      params_.push_subvalue(static_cast<std::uint16_t>(value_));
    } else {
      params_.push_param(static_cast<std::uint16_t>(value_));
    }
  }
  value_ = 0;
}

void VtParser::csi_separator(bool colon) {
  // Stays set after the separator, so the missing value behind a trailing one still counts: 5;
  // gives 5 and 0.
  value_open_ = true;
  finish_csi_value();
  next_is_sub_ = colon;
}

void VtParser::csi(VtHandler& h, std::uint8_t b) {
  if (b == kEscByte) {
    enter_escape();
    return;
  }
  if (b == kCan || b == kSub) {
    state_ = State::Ground;
    return;
  }
  if (b >= 0x80) {
    state_ = State::Ground;
    ground(h, b);
    return;
  }
  if (b < 0x20) {  // controls inside a sequence act at once
    h.execute(b);
    return;
  }
  if (b == kDel) return;
  if (b >= 0x40) {  // final byte
    if (state_ != State::CsiIgnore) dispatch_csi(h, b);
    state_ = State::Ground;
    return;
  }
  // The rest is swallowed up to the final byte, while control bytes still act because they are
  // handled above.
  if (state_ == State::CsiIgnore) return;
  if (b < 0x30) {  // intermediate byte
    collect_intermediate(b);
    state_ = State::CsiIntermediate;
    return;
  }
  // 0x30-0x3F: parameter bytes and private markers.
  if (state_ == State::CsiIntermediate) {
    state_ = State::CsiIgnore;
    return;
  }
  if (b >= 0x3C) {  // private marker: only as the sequence's first byte
    if (state_ == State::CsiEntry) {
      collect_intermediate(b);
      state_ = State::CsiParam;
    } else {
      state_ = State::CsiIgnore;
    }
    return;
  }
  state_ = State::CsiParam;
  if (b <= '9') {
    csi_digit(b);
  } else if (b == ';') {
    csi_separator(false);
  } else if (b == ':') {
    csi_separator(true);
  }
}

void VtParser::dispatch_csi(VtHandler& h, std::uint8_t final_byte) {
  // The last value has no separator behind it, so it is stored here, before the handler sees the
  // list.
  if (value_open_) finish_csi_value();
  if (too_many_intermediates_) return;
  h.csi_dispatch(params_, std::span(inter_.data(), inter_len_), final_byte);
}

void VtParser::osc(VtHandler& h, std::uint8_t b) {
  if (b == kBel) {
    dispatch_osc(h);
    state_ = State::Ground;
    return;
  }
  if (b == kEscByte) {  // ST (ESC \) or any other escape ends the string
    dispatch_osc(h);
    enter_escape();
    return;
  }
  if (b == kCan || b == kSub) {
    // A cancelled string is dropped without a dispatch.
    state_ = State::Ground;
    return;
  }
  if (b < 0x20) return;
  // The terminators are tested before this limit, so an overlong string still ends and is
  // dispatched with its first 1024 bytes.
  if (osc_.size() >= kMaxOscBytes) return;
  // The offset is taken before the push, so it is the index of the ';' itself. After 15 splits a
  // further ';' is plain text of the last part.
  if (b == ';' && osc_splits_ < kMaxOscParams - 1) osc_split_[osc_splits_++] = osc_.size();
  osc_.push_back(static_cast<char>(b));
}

void VtParser::dispatch_osc(VtHandler& h) {
  // The parts are views into osc_, which the next OSC string clears, so a handler must copy what
  // it keeps. For 2;hello the split is at 1, giving [0,1) and the rest from 2. An empty string
  // gives one empty part.
  std::array<std::string_view, kMaxOscParams> parts;
  std::string_view all = osc_;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < osc_splits_; ++i) {
    parts[i] = all.substr(begin, osc_split_[i] - begin);
    begin = osc_split_[i] + 1;
  }
  parts[osc_splits_] = all.substr(begin);
  h.osc_dispatch(std::span(parts.data(), osc_splits_ + 1));
}

}  // namespace kyt::term
