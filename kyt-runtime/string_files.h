#pragma once
// Named strings of an adapter's `[strings]` table: inline values, or
// pointers `{ file = "relative/path" }` to string files in a strings folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-runtime/adapter_error.h"
#include "kyt-runtime/adapter_record.h"
#include "kyt-runtime/runtime_error.h"
#include "kyt-runtime/toml_value.h"

namespace kyt::runtime {

// The pointer text when `value` is a table with exactly one entry, `file`,
// holding a string; none otherwise.
std::optional<std::string> pointer_target(const TomlValue& value);

// The pointer joined to `base`, or the message for a pointer that is empty,
// absolute, has a drive prefix, or holds a ".." component.
std::expected<std::filesystem::path, RuntimeError> resolve_string_pointer(const std::filesystem::path& base,
                                                                         std::string_view pointer);

// The first problem of the pointers in `table` (nested tables walked in key
// order, arrays not) checked against `base`: an invalid pointer, or one that
// names nothing or what read_string_file refuses (a folder, a FIFO, a file
// larger than kMaxStringFileBytes). None when every pointer is fine.
std::optional<std::string> check_string_pointers(const TomlValue::Table& table, const std::filesystem::path& base);

// The adapter's strings folder: <adapters dir>/<name>/strings in copy mode,
// <source_dir>/strings in pointer mode.
std::filesystem::path adapter_strings_dir(const std::filesystem::path& adapters_dir, const AdapterRecord& record);

// The value at `key_path` of the `[strings]` of the adapter the option names
// (profile applied), with {adapter_dir}, {adapter_name} and {node} filled in
// its strings. A pointer gives its file's whole text. None when the key has no
// value, or when its string file is unusable (a STRINGS_FILE_SKIP line is then
// printed on standard error).
std::expected<std::optional<TomlValue>, AdapterError> get_adapter_string(const std::filesystem::path& adapters_dir,
                                                                         std::string_view option,
                                                                         std::string_view key_path);

}  // namespace kyt::runtime
