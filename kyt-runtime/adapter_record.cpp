/*
 * Converts between record.toml and AdapterRecord. The Fields specialisation tells the shared TOML
 * reader which keys exist, which are required and how to store each one by its index; read parses
 * the text and hands the document to that reader. Writing does not use the table: it formats the
 * six lines itself, so a new key has to be added in both places.
 */
#include "kyt-runtime/adapter_record.h"

#include <fmt/format.h>

#include "kyt-runtime/toml_read.h"
#include "kyt-runtime/toml_text.h"

namespace kyt::runtime {
namespace toml_read {

template <>
struct Fields<AdapterRecord> {
  static constexpr std::string_view name = "AdapterRecord";
  // The position in this list is the field's index: `required`, the switch in read and
  // field_from_key all count by it, so a reordering must change them together.
  static constexpr auto keys = std::to_array<std::string_view>(
      {"name", "kind", "mode", "source_dir", "registered_at_ms", "active"});
  static constexpr std::array<bool, 6> required{true, true, true, true, true, true};

  template <class N>
  static Status read(AdapterRecord& r, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(r.name, read_text(n));
      case 1: return store(r.kind, read_choice<AdapterKind>(n));
      case 2: return store(r.mode, read_choice<RecordMode>(n));
      case 3: return store(r.source_dir, read_text(n));
      case 4: return store(r.registered_at_ms, read_unsigned<std::uint64_t>(n, "u64"));
      default: return store(r.active, read_bool(n));
    }
  }
};

}  // namespace toml_read

std::expected<AdapterRecord, TomlError> AdapterRecord::read(std::string_view text) {
  auto doc = parse_toml_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return toml_read::read_record<AdapterRecord>(toml_read::DocNode(*doc, text));
}

std::optional<std::size_t> AdapterRecord::field_from_key(std::string_view key) {
  return toml_read::find_field(toml_read::Fields<AdapterRecord>::keys, key);
}

std::expected<std::string, RuntimeError> adapter_record_to_toml(const AdapterRecord& r) {
  // A TOML integer is read as signed 64-bit, so 9223372036854775807 is the largest value written
  // and one more is refused.
  if (r.registered_at_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        fmt::format("registered_at_ms {} is beyond the range of a TOML integer", r.registered_at_ms));
  }
  return fmt::format(
      "name = {}\nkind = {}\nmode = {}\nsource_dir = {}\nregistered_at_ms = {}\nactive = {}\n",
      toml_basic_string(r.name), toml_basic_string(spelling(r.kind)),
      toml_basic_string(spelling(r.mode)), toml_basic_string(r.source_dir), r.registered_at_ms,
      r.active);
}

}  // namespace kyt::runtime
