#pragma once
// Profiles: sparse overlays laid over an adapter's manifest. Shipped profiles
// live in the manifest's `profiles` table; local profiles are the files
// <adapters dir>/<adapter>/profiles/<profile>.toml. A profile may keep or
// tighten the consent floors of the `shell` section, never loosen them.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-runtime/adapter_error.h"
#include "kyt-runtime/manifest.h"
#include "kyt-runtime/toml_value.h"

namespace kyt::runtime {

// The base manifest with the named profile applied (a copy of it when no
// profile is named). A shipped profile wins over a local file of the same
// name; otherwise the local profile is read. The base is not changed.
std::expected<Manifest, AdapterError> apply_profile(const Manifest& base, const std::filesystem::path& adapters_dir,
                                                    std::string_view adapter,
                                                    const std::optional<std::string>& profile);

// apply_profile with the adapter and profile taken from an adapter option.
std::expected<Manifest, AdapterError> apply_profile_spec(const Manifest& base,
                                                         const std::filesystem::path& adapters_dir,
                                                         std::string_view option);

// The base with its shipped profile `name` applied; BadManifest carrying
// UnknownProfile when it has none of that name.
std::expected<Manifest, AdapterError> apply_shipped_profile(const Manifest& base, std::string_view name);

// The base with `overlay` merged in, read back, its `profiles` emptied,
// validated, and its consent floors (require_approval, over_cap) checked
// against the base's.
std::expected<Manifest, AdapterError> check_consent_floor(const Manifest& base, const TomlValue& overlay);

// `overlay` laid over `base`: tables merge key by key, anything else in the
// overlay replaces what the base holds (arrays whole).
TomlValue merge_overlay(const TomlValue& base, const TomlValue& overlay);

// True when `name` may name a local profile: not empty, not "." or "..", and
// without ':', '/', '\', NUL or Unicode white space.
bool profile_name_valid(std::string_view name);

// <adapters dir>/<adapter>/profiles
std::filesystem::path local_profiles_dir(const std::filesystem::path& adapters_dir, std::string_view adapter);

// The local profile's overlay: LocalProfileNotFound when the file is absent
// (or the name could address a file outside the profiles folder), Io when it
// cannot be read, CorruptRecord "profiles/{name}" when it is not TOML.
std::expected<TomlValue, AdapterError> read_local_profile(const std::filesystem::path& adapters_dir,
                                                          std::string_view adapter, std::string_view profile);

// The names of the adapter's local profile files, sorted; "cannot read
// <folder>: <OS error>" when its profiles folder is there but cannot be read.
std::expected<std::vector<std::string>, std::string> list_local_profiles(const std::filesystem::path& adapters_dir,
                                                                         std::string_view adapter);

// Stores `text` unchanged as the local profile after every check passed: the
// name rule, a registered adapter whose manifest loads, no shipped profile of
// that name, TOML text, and an overlay that applies within the floors.
std::expected<void, AdapterError> write_local_profile(const std::filesystem::path& adapters_dir,
                                                      std::string_view adapter, std::string_view profile,
                                                      std::string_view text);

// Removes the local profile file; ShippedNotEditable for a shipped name,
// LocalProfileNotFound when there is no such file.
std::expected<void, AdapterError> delete_local_profile(const std::filesystem::path& adapters_dir,
                                                       std::string_view adapter, std::string_view profile);

// Sets `strings`.<key path> of an existing local profile to the text `value`
// and stores the profile again through write_local_profile.
std::expected<void, AdapterError> set_profile_string(const std::filesystem::path& adapters_dir,
                                                     std::string_view adapter, std::string_view profile,
                                                     std::string_view key_path, std::string_view value);

// Sets the value at a dotted key path in `table`, making missing tables on the
// way. BadManifest (Invalid) for an empty segment or a non-table on the way.
std::expected<void, AdapterError> apply_profile_overlay(TomlValue::Table& table, std::string_view key_path,
                                                        TomlValue value);

// The value at a dotted key path of `table`, or nullptr.
const TomlValue* get_key_path(const TomlValue::Table& table, std::string_view key_path);

}  // namespace kyt::runtime
