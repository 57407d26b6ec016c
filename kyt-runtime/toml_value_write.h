#pragma once
// Writing a value tree back as a TOML document.
#include <expected>
#include <string>

#include "kyt-runtime/runtime_error.h"
#include "kyt-runtime/toml_value.h"

namespace kyt::runtime {

// The TOML text of `root`, a table: its plain entries as `key = value` lines,
// then each sub-table under its own `[dotted.header]`; arrays and tables
// inside arrays are written inline. Fails when `root` is not a table.
std::expected<std::string, RuntimeError> toml_value_to_document(const TomlValue& root);

}  // namespace kyt::runtime
