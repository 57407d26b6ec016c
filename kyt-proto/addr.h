#pragma once
// Endpoint addresses "[subnet:]id[@node]".
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-proto/endpoint_id.h"

namespace kyt::proto {

// Which part of an address failed the endpoint id rule.
enum class AddrPart { Subnet, Id, Node };

// "Subnet", "Id" or "Node".
std::string_view debug_name(AddrPart part);

struct AddrError {
  AddrPart part = AddrPart::Id;
  EndpointIdError source;

  // "AddrError { part: Id, source: BadChar { ch: ':', pos: 1 } }".
  std::string debug() const;
  // In words, for people: the id rule's message for the id part, else
  // "its node part is invalid (<the rule's message>)" (or subnet).
  std::string message() const;

  bool operator==(const AddrError&) const = default;
};

struct QualifiedId {
  std::string id;
  std::optional<std::string> subnet;  // the text before the first ':'
  std::optional<std::string> node;    // the text after the last '@'

  // Splits `text` at its last '@' (node) and then at the first ':' of the
  // rest (subnet). Returns the parts, or the first failing part checked in
  // the order id, subnet, node.
  static std::expected<QualifiedId, AddrError> parse(std::string_view text);

  bool operator==(const QualifiedId&) const = default;
};

}  // namespace kyt::proto
