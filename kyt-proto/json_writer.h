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
#include <string>
#include <string_view>

#include "kyt-proto/json_value.h"

namespace kyt::json {

// The compact text of `v`.
std::string to_string(const Value& v);

// The pretty text of `v`: `{\n  "a": 1\n}`; empty containers as {} and [].
std::string to_string_pretty(const Value& v);

// Appends the compact / pretty text of `v` to `out`.
void write_compact(std::string& out, const Value& v);
void write_pretty(std::string& out, const Value& v);

// Appends `s` as a quoted, escaped JSON string.
void write_string(std::string& out, std::string_view s);

// The shortest decimal text that reads back to `d`, a minus sign first when
// negative. When the power of ten of the first significant digit lies in
// -5..15 the plain notation with at least one digit after the point is used
// (7.0, 0.25, 0.00001, 1000000000000000.0); otherwise the first digit, the
// further digits after a point if any, "e", the exponent's sign and the
// exponent (1e+16, 1.5e+300, 1e-6).
std::string format_float(double d);

}  // namespace kyt::json
