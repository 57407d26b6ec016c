/*
 * Maps an endpoint string to a folder path by splitting it at the first slash and putting each
 * part through the endpoint id rule before a path is built from it.
 */
#include "kyt-delivery/endpoint_perch.h"

#include "kyt-proto/endpoint_id.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::daemon {

std::optional<std::filesystem::path> endpoint_perch(std::string_view endpoint) {
  if (endpoint.empty()) return std::nullopt;
  const auto slash = endpoint.find('/');
  if (slash == std::string_view::npos) {
    if (!proto::validate_endpoint_id(endpoint)) return std::nullopt;
    return store::perch_dir(endpoint);
  }
  constexpr std::string_view kShells = "/shells/";
  const std::string_view owner = endpoint.substr(0, slash);
  // For "bob/shells/sh1" the slash is at 3, the eight characters from there must match, and the
  // name starts at 11. Passing this test also keeps the next substr within range.
  if (endpoint.substr(slash, kShells.size()) != kShells) return std::nullopt;
  const std::string_view name = endpoint.substr(slash + kShells.size());
  if (!proto::validate_endpoint_id(owner) || !proto::validate_endpoint_id(name)) return std::nullopt;
  return store::shell_dir(store::ulkery_dir(), owner, name);
}

}  // namespace kyt::daemon
