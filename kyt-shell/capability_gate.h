#pragma once
// The ruling on a gated capability of an agent on a node: a matching row of
// the grant store allows it, two reserved capability ids are always refused,
// and anything else needs a person's consent. Default-deny: an unreadable
// grant store rules as an empty one.
#include <optional>
#include <string_view>

#include "kyt-identity/grant_store.h"

namespace kyt::shell {

enum class GateVerdict { Allowed, NeedsConsent, Refused };

// The reserved ids "remote-exec" and "instantiate-anywhere": Refused. A row
// equal in capability, agent, node and qualifier (both absent or both the
// same text): Allowed. Otherwise NeedsConsent.
GateVerdict check_grant(const store::GrantStore& grants, std::string_view capability, std::string_view agent,
                        std::string_view node, std::optional<std::string_view> qualifier);

// check_grant against the grant store of this data home.
GateVerdict gate_capability(std::string_view capability, std::string_view agent, std::string_view node,
                            std::optional<std::string_view> qualifier);

}  // namespace kyt::shell
