/*
 * Splits endpoint addresses into subnet, id and node, and words the errors for bad ones.
 * QualifiedId::parse cuts views of the text, checks each present part with validate_endpoint_id
 * and copies them into strings only once all have passed.
 */
#include "kyt-proto/addr.h"

#include <fmt/format.h>

namespace kyt::proto {

std::string_view debug_name(AddrPart part) {
  switch (part) {
    case AddrPart::Subnet:
      return "Subnet";
    case AddrPart::Id:
      return "Id";
    case AddrPart::Node:
      return "Node";
  }
  return "Id";
}

std::string AddrError::debug() const {
  // Doubled braces are fmt's escape for single ones.
  return fmt::format("AddrError {{ part: {}, source: {} }}", debug_name(part), source.debug());
}

std::string AddrError::message() const {
  std::string_view name = "id";
  if (part == AddrPart::Subnet) name = "subnet";
  if (part == AddrPart::Node) name = "node";
  return fmt::format("its {} part is invalid ({})", name, source.message());
}

std::expected<QualifiedId, AddrError> QualifiedId::parse(std::string_view text) {
  std::optional<std::string_view> node;
  std::string_view rest = text;
  // "lab:alpha@box1" gives node "box1" and leaves "lab:alpha". With "x@y@z" the id is "x@y", which
  // fails at its own '@'.
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    node = text.substr(at + 1);
    rest = text.substr(0, at);
  }
  // Absent and empty differ: "alpha" has no subnet to check, while ":alpha" has an empty one,
  // which fails.
  std::optional<std::string_view> subnet;
  std::string_view id = rest;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    subnet = rest.substr(0, colon);
    id = rest.substr(colon + 1);
  }

  auto check = [](AddrPart part, std::string_view value) -> std::optional<AddrError> {
    if (auto ok = validate_endpoint_id(value); !ok) return AddrError{part, ok.error()};
    return std::nullopt;
  };
  // The id goes first, so "bad!@bad?" reports the id.
  if (auto e = check(AddrPart::Id, id)) return std::unexpected(*e);
  if (subnet) {
    if (auto e = check(AddrPart::Subnet, *subnet)) return std::unexpected(*e);
  }
  if (node) {
    if (auto e = check(AddrPart::Node, *node)) return std::unexpected(*e);
  }

  QualifiedId out;
  out.id = std::string(id);
  if (subnet) out.subnet = std::string(*subnet);
  if (node) out.node = std::string(*node);
  return out;
}

}  // namespace kyt::proto
