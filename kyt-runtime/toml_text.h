#pragma once
// Writing TOML text: quoted strings and keys. The registry's files are
// written by us in their declared key order.
#include <string>
#include <string_view>

namespace kyt::runtime {

// `text` as a TOML basic string: double quotes, with \\ and \" escaped and
// control characters as \b \t \n \f \r or \uXXXX.
std::string toml_basic_string(std::string_view text);

// `key` bare when it is a non-empty run of A-Z a-z 0-9 _ -, else quoted.
std::string toml_key(std::string_view key);

}  // namespace kyt::runtime
