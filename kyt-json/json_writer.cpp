/*
 * Turns value trees into JSON text by appending to a caller's string. Two recursive walks, one
 * compact and one indented, handle the containers and hand everything else to a shared scalar
 * writer, so both forms agree on numbers and strings. Strings are first made valid UTF-8 and then
 * escaped through a byte table. The float formatter rearranges the digits of the shortest
 * scientific form, and a separate pass over finished text escapes control characters for
 * terminals. Recursion goes as deep as the tree is nested.
 */
#include "kyt-json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"

namespace kyt::json {

namespace {

// Escape form of every byte: 0 = as is, a letter = backslash and that
// letter, 'u' = \u00xx.
struct EscapeTable {
  char esc[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) esc[c] = 'u';
    esc[0x08] = 'b';
    esc[0x09] = 't';
    esc[0x0A] = 'n';
    esc[0x0C] = 'f';
    esc[0x0D] = 'r';
    esc[static_cast<unsigned char>('"')] = '"';
    esc[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscapes;

void write_escaped(std::string& out, std::string_view s);

// The largest value has 20 digits, so the conversion cannot run out of room. to_chars writes no
// terminating zero; r.ptr marks the end.
void write_unsigned(std::string& out, std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void write_signed(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void write_float(std::string& out, double d) {
  // JSON has no NaN or infinity, and format_float would return words such as "inf" that a JSON
  // parser rejects.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  out.append(format_float(d));
}

void write_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: out.append(v.as_bool() ? "true" : "false"); break;
    case Value::Kind::Unsigned: write_unsigned(out, v.as_u64()); break;
    case Value::Kind::Signed: write_signed(out, v.as_i64()); break;
    case Value::Kind::Float: write_float(out, v.as_f64()); break;
    case Value::Kind::String: write_string(out, v.as_string()); break;
    // Null and invalid values end up here; arrays and objects do not, as both walks handle them
    // before calling this.
    default: out.append("null"); break;
  }
}

void compact(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        compact(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.key);
        out.push_back(':');
        compact(out, m.value);
      }
      out.push_back('}');
      break;
    }
    default: write_scalar(out, v); break;
  }
}

void indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// `level` is the depth of `v` itself: its children are indented one level deeper and its closing
// bracket returns to `level`. The opening bracket goes where the output stands, for instance right
// after a key.
void pretty(std::string& out, const Value& v, int level) {
  switch (v.kind()) {
    case Value::Kind::Array: {
      // Without this case an empty array would get its closing bracket on a line of its own.
      if (v.as_array().empty()) {
        out.append("[]");
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        indent(out, level + 1);
        pretty(out, e, level + 1);
      }
      indent(out, level);
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      if (v.as_object().empty()) {
        out.append("{}");
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        indent(out, level + 1);
        write_string(out, m.key);
        out.append(": ");
        pretty(out, m.value, level + 1);
      }
      indent(out, level);
      out.push_back('}');
      break;
    }
    default: write_scalar(out, v); break;
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  // JSON text is UTF-8: a string holding other bytes (a file name, say) is
  // written with U+FFFD in place of each bad sequence so that the text still
  // reads back.
  for (char c : s) {
    // Pure ASCII text skips the UTF-8 check. The first high byte triggers one check of the whole
    // string, after which the loop has nothing more to learn.
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (!proto::utf8_valid(s)) return write_escaped(out, proto::utf8_lossy(s));
      break;
    }
  }
  write_escaped(out, s);
}

namespace {

// Expects valid UTF-8. `run` marks the first byte not yet copied, so stretches without escapes are
// appended in one piece, and the last stretch after the loop.
void write_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const char e = kEscapes.esc[c];
    if (e == 0) {
      ++p;
      continue;
    }
    out.append(run, p);
    out.push_back('\\');
    if (e == 'u') {
      out.append("u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(e);
    }
    run = ++p;
  }
  out.append(run, p);
  out.push_back('"');
}

}  // namespace

std::string escape_terminal_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = proto::encoded_control_len(text, i);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[i + k])); };
    // Rebuilds the code point from its UTF-8 bytes: C2 9B gives (0x02 << 6) | 0x1B = 0x9B, and E2
    // 80 AE gives 0x2000 | 0x2E = 0x202E.
    const unsigned code = len == 2 ? ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu)
                                   : ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
    i += len;
  }
  return out;
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also catches -0.0, which a comparison with zero would miss.
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  if (d == 0) {
    out.append("0.0");
    return out;
  }
  // Shortest round-trip digits in scientific form: "d.ddde[+-]xx".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = sci.find('e');
  // Digits without the point: 123456.789 arrives as "1.23456789e+05" and becomes "123456789" with
  // exponent 5.
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  const int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out.append("0.");
      // For 0.000012 the exponent is -5, so four zeros go between "0." and the digits "12".
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits);
    } else {
      const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      // Too few digits to reach the point are padded with zeros: 1e15 has the digit "1" and 16
      // integer places, so 15 zeros follow, then ".0".
      if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        out.append(".0");
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  // Going through an integer drops the zero padding of to_chars, so "1e-06" comes out as 1e-6.
  out.append(std::to_string(exp < 0 ? -exp : exp));
  return out;
}

void write_compact(std::string& out, const Value& v) { compact(out, v); }
void write_pretty(std::string& out, const Value& v) { pretty(out, v, 0); }
void write_pretty(std::string& out, const Value& v, int level) { pretty(out, v, level); }

void TextSink::f64(double d) { write_float(out_, d); }

// Passing level_ lines the tree up with the containers already opened on this sink; a comma or key
// before it is the caller's job, through item or key.
void TextSink::value(const Value& v) {
  if (pretty_)
    pretty(out_, v, level_);
  else
    compact(out_, v);
}

std::string to_string(const Value& v) {
  std::string out;
  compact(out, v);
  return out;
}

std::string to_string_pretty(const Value& v) {
  std::string out;
  pretty(out, v, 0);
  return out;
}

}  // namespace kyt::json
