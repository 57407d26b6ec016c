#pragma once
// A fixed environment for code that reads its variables through an
// EnvLookup.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyt-platform/data_home.h"

namespace kyt::testing {

// An EnvLookup that answers from `vars` only.
inline platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kyt::testing
