// The ruling on gated capabilities: exact rows only, reserved ids refused.
#include <gtest/gtest.h>

#include "kyt-shell/capability_gate.h"

namespace kyt::shell {
namespace {

TEST(CapabilityGate, OnlyAnExactRowAllowsAndReservedIdsAreRefused) {
  store::GrantStore grants;
  grants.grant("spawn-shell", "ana", "n1", std::nullopt);
  grants.grant("shell-act:open", "ana", "n1", "docs");
  grants.grant("remote-exec", "ana", "n1", std::nullopt);
  struct Case {
    std::string_view capability, agent, node;
    std::optional<std::string_view> qualifier;
    GateVerdict want;
  };
  const Case cases[] = {
      {"spawn-shell", "ana", "n1", std::nullopt, GateVerdict::Allowed},
      {"spawn-shell", "ana", "n1", "x", GateVerdict::NeedsConsent},
      {"spawn-shell", "bob", "n1", std::nullopt, GateVerdict::NeedsConsent},
      {"spawn-shell", "ana", "n2", std::nullopt, GateVerdict::NeedsConsent},
      {"shell-act:open", "ana", "n1", "docs", GateVerdict::Allowed},
      {"shell-act:open", "ana", "n1", std::nullopt, GateVerdict::NeedsConsent},
      {"shell-act:open", "ana", "n1", "doc", GateVerdict::NeedsConsent},
      {"remote-exec", "ana", "n1", std::nullopt, GateVerdict::Refused},
      {"instantiate-anywhere", "ana", "n1", std::nullopt, GateVerdict::Refused},
      {"owner-shutdown", "sh-0", "n1", std::nullopt, GateVerdict::NeedsConsent},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_grant(grants, c.capability, c.agent, c.node, c.qualifier), c.want) << c.capability;
}

}  // namespace
}  // namespace kyt::shell
