#pragma once
// The JSON writer: compact text (no white space) for the wire and the IPC
// frames, and the pretty form (two spaces per level) for files.
//
// Strings escape only the quotation mark, the backslash and the bytes below
// 0x20 (\b \t \n \f \r by letter, the rest as \u00xx in lower case); the
// slash, 0x7F and non-ASCII UTF-8 are written as they are (a byte sequence
// that is not UTF-8 is written as U+FFFD, so every text reads back). Integers are
// written in decimal; floats in the shortest form that reads back to the same
// double (see format_float); a NaN or an infinity is written as null. No
// trailing newline.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kyt-json/json_value.h"

namespace kyt::json {

// The compact text of `v`.
std::string to_string(const Value& v);

// The pretty text of `v`: `{\n  "a": 1\n}`; empty containers as {} and [].
std::string to_string_pretty(const Value& v);

// Appends the compact / pretty text of `v` to `out`.
void write_compact(std::string& out, const Value& v);
void write_pretty(std::string& out, const Value& v);
// The pretty text of `v` standing `level` containers deep: its inner lines
// are indented for that depth.
void write_pretty(std::string& out, const Value& v, int level);

// Appends `s` as a quoted, escaped JSON string.
void write_string(std::string& out, std::string_view s);

// JSON text `text` as shown on a terminal: the C1 controls (U+0080..U+009F)
// and the bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069), which the writer leaves as they are, become \u escapes. The text reads back to the
// same values.
std::string escape_terminal_controls(std::string_view text);

// The shortest decimal text that reads back to `d`, a minus sign first when
// negative. When the power of ten of the first significant digit lies in
// -5..15 the plain notation with at least one digit after the point is used
// (7.0, 0.25, 0.00001, 1000000000000000.0); otherwise the first digit, the
// further digits after a point if any, "e", the exponent's sign and the
// exponent (1e+16, 1.5e+300, 1e-6).
std::string format_float(double d);

// Writes JSON text straight from C++ values, without building a value tree
// first: the same bytes as to_string / to_string_pretty of the tree those
// values encode to. Containers are written as open, then key or item before
// each member or element, then close.
class TextSink {
 public:
  struct Frame {
    bool empty = true;
  };

  TextSink(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void null_value() { out_.append("null"); }
  void bool_value(bool b) { out_.append(b ? "true" : "false"); }
  void u64(std::uint64_t u) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
  }
  void i64(std::int64_t i) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
  }
  void f64(double d);
  void string(std::string_view s) { write_string(out_, s); }
  // A value already built, at the current depth.
  void value(const Value& v);

  Frame open(char bracket) {
    out_.push_back(bracket);
    ++level_;
    return {};
  }
  void item(Frame& f) {
    if (!f.empty) out_.push_back(',');
    f.empty = false;
    if (pretty_) newline();
  }
  void key(Frame& f, std::string_view k) {
    item(f);
    write_string(out_, k);
    if (pretty_)
      out_.append(": ", 2);
    else
      out_.push_back(':');
  }
  void close(Frame& f, char bracket) {
    --level_;
    if (pretty_ && !f.empty) newline();
    out_.push_back(bracket);
  }

 private:
  void newline() {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(level_) * 2, ' ');
  }

  std::string& out_;
  bool pretty_;
  int level_ = 0;
};

}  // namespace kyt::json
