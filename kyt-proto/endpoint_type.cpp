/*
 * Sorts a tag into an EndpointType by trying the fixed tags, then the "shell:" prefix, and keeps
 * anything else whole as Other.
 */
#include "kyt-proto/endpoint_type.h"

#include <array>
#include <utility>

namespace kyt::proto {

EndpointType EndpointType::parse(std::string_view tag) {
  using K = Kind;
  static constexpr std::array<std::pair<std::string_view, K>, 6> fixed{{
      {"ready_agent", K::ReadyAgent},
      {"live_agent", K::LiveAgent},
      {"psyche", K::Psyche},
      {"worker", K::Worker},
      {"kyt_node", K::KytNode},
      {"presence_channel", K::PresenceChannel},
  }};
  for (const auto& [text, kind] : fixed) {
    if (tag == text) return {kind, {}};
  }
  constexpr std::string_view shell_prefix = "shell:";
  // An empty name is accepted: "shell:" gives Shell with empty text.
  if (tag.starts_with(shell_prefix))
    return {K::Shell, std::string(tag.substr(shell_prefix.size()))};
  return {K::Other, std::string(tag)};
}

}  // namespace kyt::proto
