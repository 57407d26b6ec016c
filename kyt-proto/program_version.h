#pragma once
// The version of this program: printed by `--version`, answered by the
// broker's "broker-image" and compared with adapters' minimum versions.
#include <string_view>

namespace kyt::proto {

inline constexpr std::string_view kProgramVersion = "0.30.5";

}  // namespace kyt::proto
