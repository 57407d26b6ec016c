#pragma once
// The adapter option `<adapter>` or `<adapter>:<profile>`, and the rule that
// keeps adapter names usable as one folder name.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kyt::runtime {

// The option split at its first ':' into the adapter name and the profile
// (everything after, possibly empty or holding further ':'); no ':' gives no
// profile.
std::pair<std::string, std::optional<std::string>> split_adapter_spec(std::string_view option);

// True when the option's name part equals `name` exactly.
bool spec_names_adapter(std::string_view option, std::string_view name);

// True when `name` is one safe path component: not empty, not "." or "..",
// and without '/', '\' or NUL, so joining it to a folder stays inside it.
bool is_safe_path_component(std::string_view name);

}  // namespace kyt::runtime
