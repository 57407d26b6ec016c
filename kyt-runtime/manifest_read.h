#pragma once
// The two readers of an adapter manifest: from TOML text (the document route,
// used whenever a manifest file is loaded, parsed, added or updated) and from
// a value tree (the value route, after a profile's overrides were laid over
// the manifest). Both apply the same field rules and give the same record
// from the same content.
#include <expected>
#include <string_view>

#include "kyt-runtime/manifest.h"
#include "kyt-runtime/toml_errors.h"
#include "kyt-runtime/toml_value.h"

namespace kyt::runtime {

// The manifest read from `text`, or the first syntax or reader fault, which
// carries its position in the text.
std::expected<Manifest, TomlError> read_manifest_document(std::string_view text);

// The manifest read from a value tree (a table, or an array of the fourteen
// sections in order), or the first reader fault, which carries its key path.
std::expected<Manifest, TomlError> read_manifest_value(TomlValue value);

}  // namespace kyt::runtime
