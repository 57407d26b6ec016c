#pragma once
// The perch folder whose info.json carries a hosted session's marks.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kyt::daemon {

// The perch folder of a hosted session's endpoint: "<id>" names the agent's
// perch, "<owner>/shells/<name>" a hosted shell's folder. nullopt for an
// empty endpoint or one whose parts fail the endpoint id rule, so a request
// can never steer a perch write outside the perch tree.
std::optional<std::filesystem::path> endpoint_perch(std::string_view endpoint);

}  // namespace kyt::daemon
