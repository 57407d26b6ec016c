#pragma once
// An adapter's registration record, `record.toml`: reading its text and
// writing it back with the six keys in declared order.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-runtime/manifest_enums.h"
#include "kyt-runtime/runtime_error.h"
#include "kyt-runtime/toml_errors.h"

namespace kyt::runtime {

struct AdapterRecord {
  std::string name;
  AdapterKind kind = AdapterKind::harness;
  RecordMode mode = RecordMode::copy;
  std::string source_dir;
  std::uint64_t registered_at_ms = 0;
  bool active = false;

  // The record read from the text of a record.toml, or the first syntax or
  // reader fault; all six keys are required, other keys are passed over.
  static std::expected<AdapterRecord, TomlError> read(std::string_view text);
  // The field that `key` names (whole key, byte for byte), or nothing.
  static std::optional<std::size_t> field_from_key(std::string_view key);
  bool operator==(const AdapterRecord&) const = default;
};

// The TOML text of `record`: name, kind, mode, source_dir, registered_at_ms,
// active, one per line in that order. Fails only for a registered_at_ms beyond
// the range of a TOML integer.
std::expected<std::string, RuntimeError> adapter_record_to_toml(const AdapterRecord& record);

}  // namespace kyt::runtime
