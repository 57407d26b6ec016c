#include "kyt-shell/capability_gate.h"

namespace kyt::shell {

GateVerdict check_grant(const store::GrantStore& grants, std::string_view capability, std::string_view agent,
                        std::string_view node, std::optional<std::string_view> qualifier) {
  if (capability == "remote-exec" || capability == "instantiate-anywhere") return GateVerdict::Refused;
  if (grants.contains(capability, agent, node, qualifier)) return GateVerdict::Allowed;
  return GateVerdict::NeedsConsent;
}

GateVerdict gate_capability(std::string_view capability, std::string_view agent, std::string_view node,
                            std::optional<std::string_view> qualifier) {
  return check_grant(store::GrantStore::load(), capability, agent, node, qualifier);
}

}  // namespace kyt::shell
