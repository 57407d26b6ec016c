#pragma once
// Node ids for tests: 64 hex digits, all the same.
#include <string>

namespace kyt::testing {

// The node id made of 64 `c`s.
inline std::string node(char c) { return std::string(64, c); }

}  // namespace kyt::testing
