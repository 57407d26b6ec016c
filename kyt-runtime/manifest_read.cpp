// The top-level table of a manifest and the two reader entry points.
#include "kyt-runtime/manifest_read.h"

#include "kyt-runtime/toml_document.h"
#include "kyt-runtime/toml_read.h"

namespace kyt::runtime {
namespace toml_read {

// Maps the fourteen top-level sections onto a Manifest and offers two entry points, one for TOML
// text and one for a value tree. Both wrap their input in a node type and run the same record
// reader, which uses this field table. The order of `keys` must match the cases in `read`, and it
// is also the order of the array form.
template <>
struct Fields<Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto keys = std::to_array<std::string_view>(
      {"adapter", "hooks", "session", "env", "history", "digest", "inject",
       "message-idle-translation-binary", "identity", "update", "shell", "profiles", "strings",
       "hints"});
  // Only index 0, `adapter`, is required; the thirteen other flags are false.
  static constexpr std::array<bool, 14> required{true};

  template <class N>
  static Status read(Manifest& m, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(m.adapter, read_record<Adapter>(n));
      case 1: return store(m.hooks, read_hooks(n));
      case 2: return store(m.session, read_record<Session>(n));
      case 3: return store(m.env, read_env(n));
      case 4: return store(m.history, read_record<History>(n));
      case 5: return store(m.digest, read_record<DigestSection>(n));
      case 6: return store(m.inject, read_record<Inject>(n));
      case 7: return store(m.message_idle_translation_binary, read_record<IdleTranslationBinary>(n));
      case 8: return store(m.identity, read_record<Identity>(n));
      case 9: return store(m.update, read_record<Update>(n));
      case 10: return store(m.shell, read_record<Shell>(n));
      case 11: return store(m.profiles, read_generic_map(n));
      case 12: return store(m.strings, read_generic_map(n));
      default: return store(m.hints, read_hint_list(n));
    }
  }
};

KYT_INSTANTIATE_READ_RECORD(Manifest);

}  // namespace toml_read

// Searches the same key list as the reader, so its indexes agree with the cases above.
std::optional<std::size_t> Manifest::field_from_key(std::string_view key) {
  return toml_read::find_field(toml_read::Fields<Manifest>::keys, key);
}

std::expected<Manifest, TomlError> read_manifest_document(std::string_view text) {
  auto doc = parse_toml_document(text);
  // A syntax fault ends the call here, before any field is looked at.
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The node gets the source text next to the parsed document; faults on this route carry a
  // position in that text.
  return toml_read::read_record<Manifest>(toml_read::DocNode(*doc, text));
}

std::expected<Manifest, TomlError> read_manifest_value(TomlValue value) {
  // The tree is a by-value parameter, so it stays alive until the record has been built.
  return toml_read::read_record<Manifest>(toml_read::ValNode(value));
}

}  // namespace kyt::runtime
