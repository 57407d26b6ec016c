/*
 * Splits and compares adapter options at their first ':', and tests whether a name can serve as a
 * single folder name.
 */
#include "kyt-runtime/adapter_option.h"

namespace kyt::runtime {

std::pair<std::string, std::optional<std::string>> split_adapter_spec(std::string_view option) {
  const std::size_t colon = option.find(':');
  if (colon == std::string_view::npos) return {std::string(option), std::nullopt};
  return {std::string(option.substr(0, colon)), std::string(option.substr(colon + 1))};
}

bool spec_names_adapter(std::string_view option, std::string_view name) {
  return option.substr(0, option.find(':')) == name;
}

bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; taken as a C string, the literal would end
  // before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace kyt::runtime
