#pragma once
// The machine's name as the default node label.
#include <optional>
#include <string>
#include <string_view>

namespace kyt::store {

// COMPUTERNAME when it is set, else the host name; trimmed of white space.
// nullopt when the value is not UTF-8 or is blank.
std::optional<std::string> computer_name();

// `label` trimmed when it is given and not blank; else computer_name().
std::optional<std::string> node_label_or_default(std::optional<std::string_view> label);

}  // namespace kyt::store
