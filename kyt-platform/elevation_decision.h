#pragma once
// Who a command runs as, decided once, in the first process, from what the
// kernel says (its ids, its ancestry, its session's login uid) and the
// SUDO_* variables taken as claims. Everything kyt starts inherits the
// answer: the claims are gone from its environment, so nothing re-judges
// them.
#include <optional>
#include <string>

#include "kyt-platform/data_home.h"
#include "kyt-platform/sudo_claims.h"

namespace kyt::platform {

enum class RunsAs {
  PlainUser,        // not root: nothing changes
  RootLogin,        // root, with no claims
  RootThroughSudo,  // root's own sudo: root, as a root login, claims dropped
  UserThroughSudo,  // a user's sudo: drop to them for good, claims dropped
  Refused,          // the command ends on one line before anything
};

struct ElevationAnswer {
  RunsAs runs_as = RunsAs::PlainUser;
  std::optional<UserToken> user;  // the user to drop to (UserThroughSudo)
  std::string refusal;            // the whole line (Refused)
};

// The answer for `facts` and the claims in `env`. A process whose real,
// effective and saved ids are not one user and one group (a setuid or
// setgid copy of kyt) is refused whatever the environment says; one that
// is not root runs as it is; root is a root login without claims, else the
// claims are checked against the kernel (sudo_user_token with
// sudo_facts_of): sudo run by root is a root login, sudo run by a user
// drops to them, and a claim the kernel does not back is refused.
ElevationAnswer decide_elevation(const ElevationFacts& facts, const EnvLookup& env);

}  // namespace kyt::platform
