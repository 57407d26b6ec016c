// Reading the `update` table and its `post` table.
#include "kyt-runtime/toml_read.h"

namespace kyt::runtime {
namespace toml_read {

// Field 0 is `command` and field 1 `self_verifies`; `read`, the `required` flags and the array
// form all rely on that order.
template <>
struct Fields<UpdatePost> {
  static constexpr std::string_view name = "UpdatePost";
  static constexpr auto keys = std::to_array<std::string_view>({"command", "self_verifies"});
  static constexpr std::array<bool, 2> required{true, false};

  template <class N>
  static Status read(UpdatePost& p, std::size_t field, const N& n) {
    if (field == 0) return store(p.command, read_text(n));
    return store(p.self_verifies, read_bool(n));
  }
};

template <>
struct Fields<Update> {
  static constexpr std::string_view name = "Update";
  static constexpr auto keys = std::to_array<std::string_view>(
      {"avenue", "command", "repo", "path_regex", "asset", "signing_key", "self_verifies",
       "uninstall", "message", "post", "transport"});
  // Only `avenue` is required while reading. What each avenue needs besides, such as `command` for
  // delegated, depends on its value and is checked afterwards by validate_manifest.
  static constexpr std::array<bool, 11> required{true};

  template <class N>
  static Status read(Update& u, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(u.avenue, read_choice<UpdateAvenue>(n));
      case 1: return store(u.command, read_text(n));
      case 2: return store(u.repo, read_text(n));
      case 3: return store(u.path_regex, read_text(n));
      case 4: return store(u.asset, read_text(n));
      case 5: return store(u.signing_key, read_text(n));
      case 6: return store(u.self_verifies, read_bool(n));
      case 7: return store(u.uninstall, read_text(n));
      case 8: return store(u.message, read_text(n));
      // The nested record applies its own required flags, so a `post` table without `command`
      // fails under the path `update.post`.
      case 9: return store(u.post, read_record<UpdatePost>(n));
      default: return store(u.transport, read_choice<Transport>(n));
    }
  }
};

KYT_INSTANTIATE_READ_RECORD(UpdatePost);
KYT_INSTANTIATE_READ_RECORD(Update);

}  // namespace toml_read

// Numbers come from the reader's key list, giving 0 for `avenue` and 10 for `transport`, so the
// two cannot drift apart.
std::optional<std::size_t> Update::field_from_key(std::string_view key) {
  return toml_read::find_field(toml_read::Fields<Update>::keys, key);
}

}  // namespace kyt::runtime
