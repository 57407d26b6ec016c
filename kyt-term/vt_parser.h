#pragma once
// Escape-sequence parser: a byte-at-a-time state machine that turns program
// output into printable characters, control bytes, CSI / ESC sequences and
// OSC strings. It knows nothing of any screen; a VtHandler receives the
// actions. All state lives in the parser, so a sequence split between two
// calls of advance() is handled exactly as if it had arrived in one piece.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kyt-term/utf8_codec.h"

namespace kyt::term {

// The numeric parameters of one CSI sequence. Each parameter has one or more
// colon-separated values; a missing value is 0. Values saturate at 65535.
class CsiParams {
 public:
  static constexpr std::size_t kMaxValues = 32;

  // Number of parameters (0 for a sequence with no parameter bytes at all).
  std::size_t size() const { return params_; }
  bool empty() const { return params_ == 0; }
  // The values of parameter i (at least one); empty when i >= size().
  std::span<const std::uint16_t> param(std::size_t i) const;
  // The first value of parameter i, 0 when i >= size().
  std::uint16_t first(std::size_t i) const;

  // Builds a parameter list from semicolon-separated parameters whose values
  // are colon-separated (used by tests and the parser alike).
  void clear();
  void push_param(std::uint16_t value);     // starts a new parameter
  bool push_subvalue(std::uint16_t value);  // adds to the last parameter
  bool full() const { return values_ >= kMaxValues; }

 private:
  std::array<std::uint16_t, kMaxValues> value_{};
  std::array<std::uint8_t, kMaxValues + 1> start_{};  // first value index per parameter
  std::size_t values_ = 0;
  std::size_t params_ = 0;
};

// Receives the parser's actions.
class VtHandler {
 public:
  virtual ~VtHandler() = default;
  // A printable character (U+FFFD for an invalid UTF-8 sequence).
  virtual void print(char32_t c) = 0;
  // A run of printable ASCII (0x20-0x7E) in the ground state; by default each
  // byte goes to print().
  virtual void print_ascii(std::span<const std::uint8_t> run) {
    for (std::uint8_t b : run) print(b);
  }
  // A C0 control byte (0x00-0x1F) outside strings, ESC, CAN and SUB excepted.
  virtual void execute(std::uint8_t byte) = 0;
  // A complete CSI sequence. Intermediates hold a leading private marker
  // ('<', '=', '>' or '?') followed by any 0x20-0x2F bytes; at most 2 in all.
  virtual void csi_dispatch(const CsiParams& params,
                            std::span<const std::uint8_t> intermediates,
                            std::uint8_t final_byte) = 0;
  // A complete ESC sequence other than those that open CSI, OSC or strings.
  virtual void esc_dispatch(std::span<const std::uint8_t> intermediates,
                            std::uint8_t final_byte) = 0;
  // An OSC string split at ';' (at most 16 parameters; the last one keeps any
  // further ';' bytes). The string is cut after 1024 bytes.
  virtual void osc_dispatch(std::span<const std::string_view> params) = 0;
};

class VtParser {
 public:
  static constexpr std::size_t kMaxIntermediates = 2;
  static constexpr std::size_t kMaxOscParams = 16;
  static constexpr std::size_t kMaxOscBytes = 1024;

  // Feeds bytes, calling the handler for every completed action.
  void advance(VtHandler& handler, std::span<const std::uint8_t> bytes);
  void advance(VtHandler& handler, std::string_view bytes) {
    advance(handler, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // True when no sequence and no UTF-8 character is in progress.
  bool in_ground() const { return state_ == State::Ground && !utf8_.pending(); }

 private:
  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    OscString,
    IgnoreString,  // DCS, SOS, PM and APC bodies: skipped up to their end
  };

  void step(VtHandler& h, std::uint8_t b);
  void ground(VtHandler& h, std::uint8_t b);
  void escape(VtHandler& h, std::uint8_t b);
  void csi(VtHandler& h, std::uint8_t b);
  void osc(VtHandler& h, std::uint8_t b);
  void enter_escape();
  void enter_csi();
  void collect_intermediate(std::uint8_t b);
  void csi_digit(std::uint8_t b);
  void csi_separator(bool colon);
  void finish_csi_value();
  void dispatch_csi(VtHandler& h, std::uint8_t final_byte);
  void dispatch_osc(VtHandler& h);

  State state_ = State::Ground;

  Utf8Decoder utf8_;  // characters of the ground state

  // ESC / CSI collection.
  std::array<std::uint8_t, kMaxIntermediates> inter_{};
  std::size_t inter_len_ = 0;
  bool too_many_intermediates_ = false;
  CsiParams params_;
  std::uint32_t value_ = 0;      // value being read
  bool value_open_ = false;      // a value has been started in this sequence
  bool next_is_sub_ = false;     // the value being read follows a ':'
  bool params_overflow_ = false; // further values are dropped

  // OSC collection.
  std::string osc_;
  std::array<std::size_t, kMaxOscParams> osc_split_{};  // offsets of ';' that split
  std::size_t osc_splits_ = 0;
};

}  // namespace kyt::term
