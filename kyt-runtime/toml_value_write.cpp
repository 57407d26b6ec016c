/*
 * Serialises a value tree to TOML text, or returns an error when the root is not a table. Tables
 * reached only through tables become [header] sections, their dotted path passed down the
 * recursion; everything else, including tables inside arrays, is written inline on its key's line.
 * The writers all append to one shared string.
 */
#include "kyt-runtime/toml_value_write.h"

#include <cmath>

#include <fmt/format.h>

#include "kyt-runtime/toml_text.h"

namespace kyt::runtime {
namespace {

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  // Without a point or exponent the number would read back as an integer, so a result of 1 becomes
  // 1.0.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

void write_inline(std::string& out, const TomlValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += toml_basic_string(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += float_text(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, TomlDatetime>) {
          out += x.text;
        } else if constexpr (std::is_same_v<T, TomlValue::Array>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i != 0) out += ", ";
            write_inline(out, x[i]);
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto& [k, e] : x) {
            out += first ? " " : ", ";
            first = false;
            out += toml_key(k) + " = ";
            write_inline(out, e);
          }
          out += x.empty() ? "}" : " }";
        }
      },
      v.variant());
}

void write_table(std::string& out, const TomlValue::Table& table, const std::string& header) {
  if (!header.empty()) {
    if (!out.empty()) out += '\n';
    out += "[" + header + "]\n";
  }
  // Entries that are not tables come first, because a key written after a subtable's header would
  // belong to that subtable.
  for (const auto& [k, v] : table) {
    if (v.is_table()) continue;
    out += toml_key(k) + " = ";
    write_inline(out, v);
    out += '\n';
  }
  for (const auto& [k, v] : table) {
    if (!v.is_table()) continue;
    // Each key is quoted on its own before joining, so a dot inside it does not split the path:
    // key b.c under a gives [a."b.c"].
    write_table(out, v.as_table(), header.empty() ? toml_key(k) : header + "." + toml_key(k));
  }
}

}  // namespace

std::expected<std::string, RuntimeError> toml_value_to_document(const TomlValue& root) {
  if (!root.is_table()) return std::unexpected("a TOML document must be a table");
  std::string out;
  write_table(out, root.as_table(), "");
  return out;
}

}  // namespace kyt::runtime
