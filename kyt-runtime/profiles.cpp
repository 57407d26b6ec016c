// Profile files and their application.
#include "kyt-runtime/profiles.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/folder_access.h"
#include "kyt-platform/platform_error.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/adapter_option.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-runtime/toml_value_write.h"

namespace kyt::runtime {
namespace fs = std::filesystem;
namespace {

// Finds, applies, lists and edits the overlays that vary an adapter's manifest. Applying picks the
// shipped overlay or reads the local file, and either one ends in check_consent_floor, which
// returns the finished manifest. Editing goes the other way: set_profile_string reads the file
// into a tree, changes it in memory and hands the new text to write_local_profile, which repeats
// the checks before it replaces the file. Nothing is cached between calls, so the base manifest
// and the files are read anew. Shipped profiles are never edited here.
AdapterError error(AdapterError::Kind kind, std::string_view text) {
  return AdapterError::make(kind, std::string(text));
}

AdapterError invalid(std::string text) { return AdapterError::bad(ManifestError::invalid(std::move(text))); }

// Joins the names as given, so a caller must check them before using the path on disk. The suffix
// is appended, not swapped in as an extension: profile `a.b` becomes `a.b.toml`.
fs::path profile_path(const fs::path& adapters_dir, std::string_view adapter, std::string_view profile) {
  return local_profiles_dir(adapters_dir, adapter) / (std::string(profile) + ".toml");
}

// The base manifest of a registered adapter (deregistered ones included).
std::expected<Manifest, AdapterError> base_manifest(const fs::path& adapters_dir, std::string_view adapter) {
  auto record = read_adapter_record(adapters_dir, adapter);
  if (!record) return std::unexpected(std::move(record.error()));
  return load_manifest(adapters_dir, *record);
}

// Keeps empty segments so that callers can refuse them: `a..b` gives `a`, an empty segment and
// `b`, and an empty path gives one empty segment. The views point into `path`, whose text must
// outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    const std::size_t dot = path.find('.');
    segments.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return segments;
}

}  // namespace

std::expected<Manifest, AdapterError> apply_profile(const Manifest& base, const fs::path& adapters_dir,
                                                    std::string_view adapter,
                                                    const std::optional<std::string>& profile) {
  if (!profile) return base;
  // Shipped profiles are looked up first, so the disk is not touched for them and a local file
  // cannot take over a shipped name.
  if (base.profiles.contains(*profile)) return apply_shipped_profile(base, *profile);
  auto overlay = read_local_profile(adapters_dir, adapter, *profile);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  // A local overlay passes the same floor check as a shipped one, even though it was checked when
  // stored: the file or the base manifest may have changed since.
  return check_consent_floor(base, *overlay);
}

std::expected<Manifest, AdapterError> apply_profile_spec(const Manifest& base, const fs::path& adapters_dir,
                                                         std::string_view option) {
  auto [adapter, profile] = split_adapter_spec(option);
  return apply_profile(base, adapters_dir, adapter, profile);
}

std::expected<Manifest, AdapterError> apply_shipped_profile(const Manifest& base, std::string_view name) {
  const auto found = base.profiles.find(std::string(name));
  if (found == base.profiles.end()) {
    return std::unexpected(AdapterError::bad(ManifestError::unknown_profile(std::string(name))));
  }
  return check_consent_floor(base, found->second);
}

bool profile_name_valid(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  std::size_t at = 0;
  while (at < name.size()) {
    // Works by code point because white space outside ASCII takes several bytes; U+3000, for
    // example, takes three. Bytes that do not decode are stepped over and do not by themselves
    // refuse the name.
    const proto::Utf8Step step = proto::utf8_decode_step(name.substr(at));
    if (step.valid) {
      const char32_t c = step.cp;
      if (c == U':' || c == U'/' || c == U'\\' || c == 0 || proto::is_unicode_white_space(c)) return false;
    }
    at += step.len;
  }
  return true;
}

fs::path local_profiles_dir(const fs::path& adapters_dir, std::string_view adapter) {
  return adapters_dir / std::string(adapter) / "profiles";
}

std::expected<TomlValue, AdapterError> read_local_profile(const fs::path& adapters_dir, std::string_view adapter,
                                                          std::string_view profile) {
  // A name that could address a file outside the profiles folder names no
  // local profile.
  if (!is_safe_path_component(adapter) || !is_safe_path_component(profile)) {
    // Reported like a missing file, and before any path is built from the name.
    return std::unexpected(error(AdapterError::Kind::local_profile_not_found, profile));
  }
  const fs::path path = profile_path(adapters_dir, adapter, profile);
  if (!path_exists(path)) return std::unexpected(error(AdapterError::Kind::local_profile_not_found, profile));
  auto text = read_utf8_file(path);
  // The file can vanish between the existence check and the read, so the not-found flag travels
  // with the error text.
  if (!text) return std::unexpected(AdapterError::io(text.error().text, text.error().not_found()));
  auto value = parse_toml_value(*text);
  if (!value) {
    return std::unexpected(error(AdapterError::Kind::corrupt_record, fmt::format("profiles/{}", profile)));
  }
  return std::move(*value);
}

std::expected<std::vector<std::string>, std::string> list_local_profiles(const fs::path& adapters_dir,
                                                                         std::string_view adapter) {
  std::vector<std::string> names;
  // An adapter name that is no plain path component has no profiles folder, which gives an empty
  // list and not an error.
  if (!is_safe_path_component(adapter)) return names;
  auto entries = platform::list_folder(local_profiles_dir(adapters_dir, adapter));
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const fs::directory_entry& entry : *entries) {
    const std::string file = proto::utf8_lossy(entry.path().filename().native());
    // The length test skips a file named just `.toml`, which would give an empty profile name.
    // `fast.toml` has nine characters and yields `fast`.
    if (file.size() > 5 && file.ends_with(".toml")) names.push_back(file.substr(0, file.size() - 5));
  }
  // Folder entries come in no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<void, AdapterError> write_local_profile(const fs::path& adapters_dir, std::string_view adapter,
                                                      std::string_view profile, std::string_view text) {
  // The name is checked before anything is read, since it becomes part of a file name further
  // down.
  if (!profile_name_valid(profile)) return std::unexpected(error(AdapterError::Kind::invalid_profile_name, profile));
  auto base = base_manifest(adapters_dir, adapter);
  if (!base) return std::unexpected(std::move(base.error()));
  // apply_profile prefers the shipped profile, so a local file of the same name would never be
  // reached.
  if (base->profiles.contains(std::string(profile))) {
    return std::unexpected(error(AdapterError::Kind::shadows_shipped, profile));
  }
  auto overlay = parse_toml_value(text);
  if (!overlay) return std::unexpected(AdapterError::bad(ManifestError::parse(std::move(overlay.error()))));
  // Only the verdict counts: the merged manifest is discarded, and the text is stored as the
  // caller gave it.
  if (auto applied = check_consent_floor(*base, *overlay); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  const fs::path folder = local_profiles_dir(adapters_dir, adapter);
  // The disk is first written to here, after every check, so a refused text leaves neither a new
  // folder nor a changed profile.
  if (auto made = platform::create_private_dir_all(folder); !made) {
    return std::unexpected(AdapterError::io(made.error().message()));
  }
  if (auto written = platform::replace_file(profile_path(adapters_dir, adapter, profile), text); !written) {
    return std::unexpected(AdapterError::io(written.error().message()));
  }
  return {};
}

std::expected<void, AdapterError> delete_local_profile(const fs::path& adapters_dir, std::string_view adapter,
                                                       std::string_view profile) {
  auto base = base_manifest(adapters_dir, adapter);
  if (!base) return std::unexpected(std::move(base.error()));
  if (base->profiles.contains(std::string(profile))) {
    return std::unexpected(error(AdapterError::Kind::shipped_not_editable, profile));
  }
  const fs::path path = profile_path(adapters_dir, adapter, profile);
  // The name test comes first so that the short circuit keeps an unsuitable name from being looked
  // up on disk.
  if (!is_safe_path_component(profile) || !path_exists(path)) {
    return std::unexpected(error(AdapterError::Kind::local_profile_not_found, profile));
  }
  std::error_code ec;
  // This overload reports through `ec` instead of throwing. A file that is already gone sets no
  // error, so a delete that loses such a race still succeeds.
  fs::remove(path, ec);
  if (ec) return std::unexpected(AdapterError::io(platform::os_error_text(ec.value())));
  return {};
}

std::expected<void, AdapterError> set_profile_string(const fs::path& adapters_dir, std::string_view adapter,
                                                     std::string_view profile, std::string_view key_path,
                                                     std::string_view value) {
  auto base = base_manifest(adapters_dir, adapter);
  if (!base) return std::unexpected(std::move(base.error()));
  if (base->profiles.contains(std::string(profile))) {
    return std::unexpected(error(AdapterError::Kind::shipped_not_editable, profile));
  }
  auto doc = read_local_profile(adapters_dir, adapter, profile);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // as_table needs a table, so the kind is tested before the root is edited.
  if (!doc->is_table()) {
    return std::unexpected(error(AdapterError::Kind::corrupt_record, fmt::format("profiles/{}", profile)));
  }
  TomlValue::Table& root = doc->as_table();
  // Creates an empty `strings` table when the profile has none and leaves an existing one as it
  // is. The reference reaches into `doc`, so the edit below changes the document itself.
  auto [strings, inserted] = root.try_emplace("strings", TomlValue::Table{});
  (void)inserted;
  if (!strings->second.is_table()) {
    return std::unexpected(
        error(AdapterError::Kind::corrupt_record, fmt::format("profiles/{}: [strings] not a table", profile)));
  }
  // The value is stored as text whatever it looks like: `5` becomes the string "5", not a number.
  // Only the tree in memory changes, so a bad key path leaves the file alone.
  if (auto set = apply_profile_overlay(strings->second.as_table(), key_path, TomlValue(std::string(value))); !set) {
    return std::unexpected(std::move(set.error()));
  }
  auto text = toml_value_to_document(*doc);
  if (!text) return std::unexpected(invalid(text.error().message()));
  // Going through the full write repeats the floor check on the edited overlay.
  return write_local_profile(adapters_dir, adapter, profile, *text);
}

// The last segment's value is replaced whatever it was, even a whole table. A failing call leaves
// `table` unchanged: empty segments are refused up front, and once one missing table has been
// made, all below it is new and cannot hold a non-table.
std::expected<void, AdapterError> apply_profile_overlay(TomlValue::Table& table, std::string_view key_path,
                                                        TomlValue value) {
  const auto segments = split_path(key_path);
  if (std::any_of(segments.begin(), segments.end(), [](std::string_view s) { return s.empty(); })) {
    return std::unexpected(invalid(fmt::format("invalid key path '{}': empty segment", key_path)));
  }
  TomlValue::Table* at = &table;
  // Stops before the last segment: `a.b.c` walks or makes `a` and `b`, and a single segment skips
  // the loop.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    auto [entry, inserted] = at->try_emplace(std::string(segments[i]), TomlValue::Table{});
    (void)inserted;
    if (!entry->second.is_table()) {
      return std::unexpected(
          invalid(fmt::format("key path '{}' traverses a non-table at '{}'", key_path, segments[i])));
    }
    at = &entry->second.as_table();
  }
  (*at)[std::string(segments.back())] = std::move(value);
  return {};
}

// The result points into `table` and holds only as long as that entry does. An empty path looks up
// the empty key.
const TomlValue* get_key_path(const TomlValue::Table& table, std::string_view key_path) {
  const TomlValue::Table* at = &table;
  const TomlValue* found = nullptr;
  for (std::string_view segment : split_path(key_path)) {
    if (at == nullptr) return nullptr;
    const auto it = at->find(segment);
    if (it == at->end()) return nullptr;
    found = &it->second;
    // A value that is no table ends the walk: if `a.b` is a text, `a.b` returns it, while `a.b.c`
    // meets the null pointer on the next round and finds nothing.
    at = found->is_table() ? &found->as_table() : nullptr;
  }
  return found;
}

}  // namespace kyt::runtime
