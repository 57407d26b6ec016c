#pragma once
// Building the environment of a process this one starts: a list of
// NAME=VALUE byte strings with some variables replaced.
#include <span>
#include <string>
#include <vector>

namespace kyt::platform {

struct EnvOverride {
  std::string name;
  std::string value;
};

// `entries` with, for each override in order, every entry of that name
// removed and NAME=VALUE appended. An entry's name is its text before the
// first "=" (the whole text without one); names compare byte for byte, as
// Linux variable names are case-sensitive. An empty entry ends the list:
// it and anything after it are dropped. The input is not changed.
std::vector<std::string> merge_environment_block(std::span<const std::string> entries,
                                                 std::span<const EnvOverride> overrides);

}  // namespace kyt::platform
