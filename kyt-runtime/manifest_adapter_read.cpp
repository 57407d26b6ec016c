// Reading the `adapter` and `identity` tables of a manifest.
#include "kyt-runtime/toml_read.h"

namespace kyt::runtime {
namespace toml_read {

// Describes the adapter table to the generic reader. A key's position in keys is the field number
// that read receives and field_from_key returns, and also its position in the array form, so keys,
// required and the switch must change together.
template <>
struct Fields<Adapter> {
  static constexpr std::string_view name = "Adapter";
  static constexpr auto keys = std::to_array<std::string_view>(
      {"name", "kind", "version", "min_kyt_core_version", "hostable_types", "shortcut_basename",
       "host_binaries"});
  // The three entries not listed are false. Of the first four keys only kind may be left out, and
  // it then stays harness.
  static constexpr std::array<bool, 7> required{true, false, true, true};

  template <class N>
  static Status read(Adapter& a, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(a.name, read_text(n));
      case 1: return store(a.kind, read_choice<AdapterKind>(n));
      case 2: return store(a.version, read_text(n));
      case 3: return store(a.min_kyt_core_version, read_text(n));
      case 4: return store(a.hostable_types, read_text_list(n));
      case 5: return store(a.shortcut_basename, read_text(n));
      // Field 6, host_binaries, is handled here.
      default: return store(a.host_binaries, read_text_list(n));
    }
  }
};

template <>
struct Fields<Identity> {
  static constexpr std::string_view name = "Identity";
  static constexpr auto keys =
      std::to_array<std::string_view>({"session_id_source", "parent_ancestor_name"});
  // session_id_source must be present even though the struct gives it a default.
  static constexpr std::array<bool, 2> required{true, false};

  template <class N>
  static Status read(Identity& id, std::size_t field, const N& n) {
    if (field == 0) return store(id.session_id_source, read_choice<SessionIdSource>(n));
    return store(id.parent_ancestor_name, read_text(n));
  }
};

KYT_INSTANTIATE_READ_RECORD(Adapter);
KYT_INSTANTIATE_READ_RECORD(Identity);

}  // namespace toml_read

std::optional<std::size_t> Adapter::field_from_key(std::string_view key) {
  return toml_read::find_field(toml_read::Fields<Adapter>::keys, key);
}

}  // namespace kyt::runtime
