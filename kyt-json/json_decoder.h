#pragma once
// The decoding context shared by every JSON codec: which reading mode is in
// force, and the first error met, with the position rules of that mode.
//
// Three modes:
// - Mode::Value: a record read from an already parsed value (an IPC payload).
//   Errors carry no position. Arrays longer than the record give "invalid
//   length N, expected fewer elements in array"; a plain enumeration's
//   single-key object must hold null.
// - Mode::Text: a record read straight from JSON text. A repeated known key
//   fails with "duplicate field `x`", too many array elements give "trailing
//   characters", a plain enumeration of another kind gives "expected value",
//   and errors carry the line and column at which reading stood.
// - Mode::Buffered: the members of a tagged or untagged record, buffered
//   before its variant is decoded. Repeated keys are kept (and refused as
//   duplicate fields), arrays longer than the record give "invalid length N,
//   expected K elements in sequence", no position.
//
// Custom codecs only need fail_type / fail_value / fail_after and the codecs
// of their parts; the rest serves the record kit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kyt-json/json_value.h"

namespace kyt::json {

enum class Mode : std::uint8_t { Value, Text, Buffered };

// The text that names a found value in "invalid type" / "invalid value"
// errors: null, boolean `true`, integer `-1`, floating point `7.0`,
// string "…" (debug escapes), sequence, map.
std::string describe_found(const Value& v);

class Decoder {
 public:
  // A decoder for Mode::Value or Mode::Buffered; `owns_tree` when the value
  // read is the decoder's to take apart (its parts may be moved out).
  explicit Decoder(Mode mode, bool owns_tree = false) : mode_(mode), owns_tree_(owns_tree) {}
  // A decoder for Mode::Text over `text`; `syntax` is the syntax error that
  // cut the tree short, if any (it must outlive the decoder).
  Decoder(std::string_view text, const Error* syntax)
      : mode_(Mode::Text), owns_tree_(true), from_text_(true), text_(text), syntax_(syntax) {}

  // A fresh decoder for one try of an untagged union: buffered, reading the
  // same tree without taking it apart.
  Decoder trial() const {
    Decoder t(Mode::Buffered);
    t.from_text_ = from_text_;
    return t;
  }

  Mode mode() const { return mode_; }
  bool text_mode() const { return mode_ == Mode::Text; }

  // Each failure records the error (the first one wins) and returns false.
  // "invalid type: <found>, expected <expected>"
  bool fail_type(const Value& found, std::string_view expected);
  // "invalid value: <found>, expected <expected>"
  bool fail_value(const Value& found, std::string_view expected);
  // Any message, for a value that was read successfully but is not
  // acceptable (e.g. a text that does not parse as an address).
  bool fail_after(const Value& v, std::string message);

  // --- used by the record kit ---

  // True for a hole or a broken container of a text-mode tree; fail_syntax
  // then reports the syntax error that caused it.
  bool broken(const Value& v) const { return v.is_invalid() || v.incomplete(); }
  bool fail_syntax();
  // Any message, positioned at a value the way a wrong-kind error is
  // (before an opening bracket, after a scalar).
  bool fail_message(const Value& at, std::string message);
  // An error with no position of its own yet, raised after `consumed` bytes
  // of text; the enclosing container gives it its position.
  bool fail_unplaced(std::string message, std::size_t consumed);
  // An error at the byte `offset` that the reader looked at ("peeked").
  bool fail_peek(std::string message, std::size_t offset);
  // Gives a not-yet-placed error the position that reading the rest of the
  // enclosing object / array up to its closing bracket implies.
  void place_in_object();
  void place_in_array();
  // Turns an error met in Mode::Buffered inside a text-mode read into one
  // raised after `consumed` bytes.
  void unplace_at(std::size_t consumed);

  std::string_view text() const { return text_; }
  // True when the tree being read belongs to this decode alone, so that a
  // value taken whole may be moved out of it.
  bool owns_tree() const { return owns_tree_; }
  // True when the tree was read from text by this decoder (its objects may
  // then hold a key twice).
  bool from_text() const { return from_text_; }
  bool failed() const { return state_ != State::None; }
  // The error (message and, in text mode, position); requires failed().
  Error take_error();
  // Text mode, after the value decoded: the pending syntax error if any,
  // else "trailing characters" when anything but white space follows.
  bool finish_text(const Value& root);

  // Switches the mode for the life of the scope.
  class ModeScope {
   public:
    ModeScope(Decoder& d, Mode m) : d_(d), saved_(d.mode_) { d.mode_ = m; }
    ~ModeScope() { d_.mode_ = saved_; }
    ModeScope(const ModeScope&) = delete;
    ModeScope& operator=(const ModeScope&) = delete;

   private:
    Decoder& d_;
    Mode saved_;
  };

 private:
  enum class State : std::uint8_t { None, NoPosition, Unplaced, Placed, Syntax };
  bool record(std::string message, State state, std::size_t offset);

  Mode mode_;
  bool owns_tree_ = false;
  bool from_text_ = false;
  std::string_view text_;
  const Error* syntax_ = nullptr;
  State state_ = State::None;
  std::size_t offset_ = 0;
  std::string message_;
};

}  // namespace kyt::json
