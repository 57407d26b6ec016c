/*
 * Turns strings into TOML source text: keys stay bare where the syntax allows it and otherwise get
 * the same quoting as string values.
 */
#include "kyt-runtime/toml_text.h"

#include <fmt/format.h>

namespace kyt::runtime {

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20 and are copied
    // unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) {
  // An empty key starts out as not bare and is written as "".
  bool bare = !key.empty();
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) {
      bare = false;
      break;
    }
  }
  return bare ? std::string(key) : toml_basic_string(key);
}

}  // namespace kyt::runtime
