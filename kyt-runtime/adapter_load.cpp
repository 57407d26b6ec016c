/*
 * Finds the manifest that an adapter option stands for. load_adapter goes to disk: it splits the
 * option, reads the record, loads the manifest that the record points at and applies the profile
 * last, stopping at the first error. select_adapter takes the same option but searches a list
 * loaded earlier, so just the profile step remains. The version order at the end is independent of
 * both and works on plain text.
 */
#include "kyt-runtime/adapter_load.h"

#include <charconv>
#include <system_error>

#include "kyt-codec/utf8.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_option.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-runtime/profiles.h"

namespace kyt::runtime {
namespace {

// One part of a dotted version: trimmed, one leading '+' allowed, decimal;
// anything else (or an overflow) reads as 0.
std::uint64_t version_part(std::string_view part) {
  part = proto::trim_white_space(part);
  // One sign is dropped and no more: "+5" reads as 5, but "++5" still starts with a '+', which
  // from_chars does not accept, so it reads as 0.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Both tests are needed: a value too large for 64 bits sets `ec`, while "3-rc1" converts the 3
  // without error and shows only by stopping early. Either one reads as 0.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// The result has at least one part: "" gives {0}, "1.2" gives {1, 2} and "1." gives {1, 0}.
std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    parts.push_back(version_part(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::filesystem::path record_manifest_path(const std::filesystem::path& adapters_dir, const AdapterRecord& record) {
  if (record.mode == RecordMode::copy) return adapter_manifest_path(adapters_dir, record.name);
  const std::filesystem::path source(record.source_dir);
  // With an error code the check does not throw; a path that cannot be looked at counts as no
  // folder and is returned as it is, so the later read reports the real error.
  std::error_code ec;
  if (std::filesystem::is_directory(source, ec)) return source / "manifest.toml";
  return source;
}

std::expected<Manifest, AdapterError> load_manifest(const std::filesystem::path& adapters_dir,
                                                    const AdapterRecord& record) {
  auto text = read_manifest_file(record_manifest_path(adapters_dir, record));
  if (!text) {
    // A pointer's manifest is read from the source tree, which may not be there yet, so its
    // absence gets the message about completing the install. In copy mode the same failure stays
    // an io error with `not_found` set.
    if (record.mode == RecordMode::pointer && text.error().not_found()) {
      return std::unexpected(AdapterError::pointer_missing(record.name, record.source_dir));
    }
    return std::unexpected(AdapterError::io(text.error().text, text.error().not_found()));
  }
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(AdapterError::bad(std::move(manifest.error())));
  return std::move(*manifest);
}

std::expected<LoadedAdapter, AdapterError> load_adapter(const std::filesystem::path& adapters_dir,
                                                        std::string_view option) {
  auto [name, profile] = split_adapter_spec(option);
  auto record = read_adapter_record(adapters_dir, name);
  if (!record) return std::unexpected(std::move(record.error()));
  // Deregistering keeps the record and just clears `active`, so a record that reads well may still
  // belong to a removed adapter.
  if (!record->active) return std::unexpected(AdapterError::make(AdapterError::Kind::not_registered, name));
  auto manifest = load_manifest(adapters_dir, *record);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto applied = apply_profile(*manifest, adapters_dir, name, profile);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return LoadedAdapter{std::move(*record), std::move(*applied)};
}

// Neither the record file nor `active` is looked at here: whatever the caller put in `loaded` can
// be selected. The list is const, so its manifests stay without a profile and can serve further
// options.
std::expected<Manifest, AdapterError> select_adapter(const std::vector<LoadedAdapter>& loaded,
                                                     const std::filesystem::path& adapters_dir,
                                                     std::string_view option) {
  auto [name, profile] = split_adapter_spec(option);
  for (const LoadedAdapter& a : loaded) {
    if (a.record.name == name) return apply_profile(a.manifest, adapters_dir, name, profile);
  }
  return std::unexpected(AdapterError::make(AdapterError::Kind::not_registered, name));
}

bool version_at_least(std::string_view running, std::string_view required) {
  const auto have = version_parts(running);
  const auto want = version_parts(required);
  for (std::size_t i = 0; i < std::max(have.size(), want.size()); ++i) {
    const std::uint64_t h = i < have.size() ? have[i] : 0;
    const std::uint64_t w = i < want.size() ? want[i] : 0;
    // The first part that differs decides, by number and not by text: "1.10" against "1.9"
    // compares 10 with 9 and is newer, while "1.2" and "1.2.0" never differ and count as equal.
    if (h != w) return h > w;
  }
  return true;
}

}  // namespace kyt::runtime
