#pragma once
// Turning an adapter option into the adapter's record and manifest, with the
// option's profile applied; and the dotted version order of core versions.
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "kyt-runtime/adapter_error.h"
#include "kyt-runtime/adapter_record.h"
#include "kyt-runtime/manifest.h"

namespace kyt::runtime {

// An adapter ready for use: its registration record and its manifest (with
// a profile applied when it came from load_adapter).
struct LoadedAdapter {
  AdapterRecord record;
  Manifest manifest;
};

// The path the record's manifest is read from: the copy in the adapter
// folder (copy mode), or `source_dir`/manifest.toml, or `source_dir` itself
// when that is not a folder (pointer mode).
std::filesystem::path record_manifest_path(const std::filesystem::path& adapters_dir, const AdapterRecord& record);

// The record's manifest read and validated, no profile applied. Io when it
// cannot be read (PointerManifestMissing for a pointer whose manifest is not
// there), BadManifest when it does not parse or validate.
std::expected<Manifest, AdapterError> load_manifest(const std::filesystem::path& adapters_dir,
                                                    const AdapterRecord& record);

// The active adapter the option names, its profile applied. NotRegistered for
// an unknown or deregistered name; the errors of record reading, manifest
// loading and profile application otherwise.
std::expected<LoadedAdapter, AdapterError> load_adapter(const std::filesystem::path& adapters_dir,
                                                        std::string_view option);

// The manifest of the adapter the option names, taken from `loaded` (compared
// byte for byte) with the option's profile applied; NotRegistered when the
// list has no such adapter.
std::expected<Manifest, AdapterError> select_adapter(const std::vector<LoadedAdapter>& loaded,
                                                     const std::filesystem::path& adapters_dir,
                                                     std::string_view option);

// True when `running` is at least `required` in dotted version order (parts
// read as unsigned numbers, a part that does not read counts as 0, the
// shorter list padded with zeros).
bool version_at_least(std::string_view running, std::string_view required);

}  // namespace kyt::runtime
