/*
 * Converts the pointer table between its TOML text and an ordered map, without touching the file
 * system.
 */
#include "kyt-runtime/active_profiles.h"

#include "kyt-runtime/toml_read.h"
#include "kyt-runtime/toml_text.h"

namespace kyt::runtime {

std::expected<ActiveProfiles, TomlError> read_active_profiles(std::string_view text) {
  auto doc = parse_toml_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  using toml_read::DocNode;
  return toml_read::read_named_map(DocNode(*doc, text),
                                   [](const DocNode& n) { return toml_read::read_text(n); });
}

std::string active_profiles_to_toml(const ActiveProfiles& profiles) {
  std::string out;
  for (const auto& [key, value] : profiles) {
    // Key and value each pass through a TOML writer, so characters with a meaning in TOML don't
    // break the line; map order keeps the output stable.
    out += toml_key(key) + " = " + toml_basic_string(value) + "\n";
  }
  return out;
}

}  // namespace kyt::runtime
