/*
 * Looks up named strings of an adapter and follows the ones that point to files. A lookup loads
 * the adapter with its profile applied, finds the value by key path, and then either fills the
 * placeholders of an inline value or resolves the pointer, reads the file and fills its text.
 * Pointer recognition and path resolution are shared with check_string_pointers, so the check and
 * the lookup agree on what a pointer is and which paths are allowed. A failed load is an error,
 * while an unusable string file only costs that one value.
 */
#include "kyt-runtime/string_files.h"

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/adapter_option.h"
#include "kyt-runtime/command_template.h"
#include "kyt-runtime/profiles.h"
#include "kyt-store/computer_name.h"

namespace kyt::runtime {
namespace fs = std::filesystem;
namespace {

std::string invalid_pointer_message(std::string_view pointer) {
  return fmt::format(
      "pointer '{}' must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)", pointer);
}

// A drive prefix such as "C:".
bool drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

// `value` with {adapter_dir}, {adapter_name} and {node} filled in every string
// it holds (table keys untouched).
TomlValue substitute_value(const TomlValue& value, const AdapterRecord& record,
                           const std::optional<std::string>& node) {
  // Only the known placeholders are replaced; other text in braces, such as "{other}", stays as
  // written.
  if (value.is_string()) {
    return TomlValue(fill_known_keys(value.as_string(), record.source_dir, record.name, node));
  }
  if (value.is_array()) {
    TomlValue::Array out;
    for (const TomlValue& e : value.as_array()) out.push_back(substitute_value(e, record, node));
    return TomlValue(std::move(out));
  }
  if (value.is_table()) {
    TomlValue::Table out;
    for (const auto& [k, e] : value.as_table()) out.emplace(k, substitute_value(e, record, node));
    return TomlValue(std::move(out));
  }
  // Numbers, booleans and dates hold no text to fill and are returned unchanged.
  return value;
}

// True when the option's profile is a local one (not shipped) whose file reads
// and declares a pointer at `key_path` in its own `strings` table.
bool local_profile_declares_pointer(const fs::path& adapters_dir, const AdapterRecord& record,
                                    const std::optional<std::string>& profile, std::string_view key_path) {
  if (!profile) return false;
  auto base = load_manifest(adapters_dir, record);
  // A profile name found in the adapter's own manifest counts as shipped, even if a local file has
  // the same name. A manifest that fails to load also answers false, which sends the lookup to the
  // adapter's strings folder.
  if (!base || base->profiles.contains(*profile)) return false;
  auto doc = read_local_profile(adapters_dir, record.name, *profile);
  if (!doc || !doc->is_table()) return false;
  const auto strings = doc->as_table().find("strings");
  if (strings == doc->as_table().end() || !strings->second.is_table()) return false;
  // The profile's own table is searched, not the merged one, because the merged value no longer
  // tells where it came from. A profile that leaves the key alone inherits the adapter's pointer,
  // whose file lies in the adapter's strings folder.
  const TomlValue* value = get_key_path(strings->second.as_table(), key_path);
  return value != nullptr && pointer_target(*value).has_value();
}

}  // namespace

std::optional<std::string> pointer_target(const TomlValue& value) {
  // The size test comes first so that begin() below is valid. A table with `file` and a further
  // key is therefore an ordinary table value.
  if (!value.is_table() || value.as_table().size() != 1) return std::nullopt;
  const auto& [key, target] = *value.as_table().begin();
  if (key != "file" || !target.is_string()) return std::nullopt;
  return target.as_string();
}

// Works on the text alone and does not touch the disk; whether the file exists and is readable is
// for the callers to find out.
std::expected<fs::path, RuntimeError> resolve_string_pointer(const fs::path& base, std::string_view pointer) {
  const auto refuse = [&] { return std::unexpected(invalid_pointer_message(pointer)); };
  // Joining an absolute path with operator/= would discard `base`, so a leading separator is
  // refused before anything is joined.
  if (pointer.empty() || pointer.front() == '/' || pointer.front() == '\\') return refuse();
  if (pointer.find('\0') != std::string_view::npos) return refuse();
  fs::path joined = base;
  std::string_view rest = pointer;
  bool first = true;
  while (true) {
    // Both kinds of slash separate components on every platform, so "a\..\x" is seen as "a", "..",
    // "x" and refused.
    const std::size_t sep = rest.find_first_of("/\\");
    const std::string_view component = rest.substr(0, sep);
    if (component == ".." || (first && drive_prefix(component))) return refuse();
    // Empty and "." components are dropped: "./sub//x.txt" adds just "sub" and "x.txt". A pointer
    // of "." alone gives `base` itself, which is a folder and is refused later as a string file.
    if (!component.empty() && component != ".") joined /= std::string(component);
    first = false;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return joined;
}

std::optional<std::string> check_string_pointers(const TomlValue::Table& table, const fs::path& base) {
  for (const auto& [key, value] : table) {
    // The pointer test must precede the table test, since a pointer is itself a table. Walked as a
    // plain table it would show only a string under `file`, and no problem would be reported.
    if (auto pointer = pointer_target(value)) {
      auto joined = resolve_string_pointer(base, *pointer);
      if (!joined) return joined.error().message();
      if (!path_exists(*joined)) {
        return fmt::format("pointer '{}' names a file that does not exist at {}", *pointer,
                           proto::utf8_lossy(joined->native()));
      }
      if (auto refused = string_file_refusal(*joined))
        return fmt::format("pointer '{}' names {}, which is {}", *pointer, proto::utf8_lossy(joined->native()), *refused);
    } else if (value.is_table()) {
      if (auto problem = check_string_pointers(value.as_table(), base)) return problem;
    }
  }
  return std::nullopt;
}

fs::path adapter_strings_dir(const fs::path& adapters_dir, const AdapterRecord& record) {
  if (record.mode == RecordMode::copy) return adapters_dir / record.name / "strings";
  return fs::path(record.source_dir) / "strings";
}

std::expected<std::optional<TomlValue>, AdapterError> get_adapter_string(const fs::path& adapters_dir,
                                                                         std::string_view option,
                                                                         std::string_view key_path) {
  auto loaded = load_adapter(adapters_dir, option);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const AdapterRecord& record = loaded->record;
  const std::optional<std::string> node = store::computer_name();
  // `value` below points into this copy, so the copy has to live until the end of the function.
  const TomlValue::Table strings(loaded->manifest.strings.begin(), loaded->manifest.strings.end());
  const TomlValue* value = get_key_path(strings, key_path);
  if (value == nullptr) return std::optional<TomlValue>{};
  const auto pointer = pointer_target(*value);
  // The placeholders of a pointer's own path are not filled: `{ file = "{adapter_name}.txt" }`
  // looks for a file of literally that name.
  if (!pointer) return std::optional<TomlValue>{substitute_value(*value, record, node)};

  const auto profile = split_adapter_spec(option).second;
  // Pointers written in a local profile are relative to the folder of the local profiles, the
  // others to the adapter's strings folder. The wrong base would miss the file or find another one
  // of the same name.
  const fs::path base = local_profile_declares_pointer(adapters_dir, record, profile, key_path)
                            ? local_profiles_dir(adapters_dir, record.name)
                            : adapter_strings_dir(adapters_dir, record);
  auto joined = resolve_string_pointer(base, *pointer);
  // Even a pointer that was checked earlier is resolved again here, because a local profile may
  // have been edited since.
  if (!joined) {
    notice("STRINGS_FILE_SKIP: " + joined.error().message());
    return std::optional<TomlValue>{};
  }
  // A pointer adapter's strings are read in place from its source folder:
  // a FIFO there is refused, not waited on.
  auto text = read_string_file(*joined);
  if (!text) {
    notice(fmt::format("STRINGS_FILE_SKIP: cannot read string file {} ({})", proto::utf8_lossy(joined->native()),
                       text.error().text));
    return std::optional<TomlValue>{};
  }
  // The file's text is filled like an inline string but otherwise kept whole, a final line break
  // included.
  return std::optional<TomlValue>{TomlValue(fill_known_keys(*text, record.source_dir, record.name, node))};
}

}  // namespace kyt::runtime
