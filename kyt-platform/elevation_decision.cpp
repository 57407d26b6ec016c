/*
 * Sorts a starting process by its ids first and its sudo claims second. Mixed ids are refused
 * before the environment is read, and a process that is not root needs no claims checked. For
 * root, sudo_user_token settles it: an error refuses, a user means a drop to them, and an empty
 * result means staying root.
 */
#include "kyt-platform/elevation_decision.h"

#include <fmt/format.h>

#include "kyt-platform/de_elevation.h"

namespace kyt::platform {

namespace {

// Being set is what counts here, whatever the value.
bool any_claim(const EnvLookup& env) {
  return env("SUDO_UID").has_value() || env("SUDO_GID").has_value() || env("SUDO_USER").has_value();
}

}  // namespace

ElevationAnswer decide_elevation(const ElevationFacts& facts, const EnvLookup& env) {
  if (facts.ruid != facts.euid || facts.euid != facts.suid || facts.rgid != facts.egid || facts.egid != facts.sgid) {
    return {RunsAs::Refused, std::nullopt,
            fmt::format("DEELEVATE_FAIL: this process runs with real, effective and saved uids {}/{}/{} and gids "
                        "{}/{}/{} \u2014 kyt is not a setuid program; run it as the user it works for, or through "
                        "sudo from their shell",
                        facts.ruid, facts.euid, facts.suid, facts.rgid, facts.egid, facts.sgid)};
  }
  if (facts.euid != 0) return {RunsAs::PlainUser, std::nullopt, {}};
  auto token = sudo_user_token(env, 0, sudo_facts_of(facts));
  if (!token) return {RunsAs::Refused, std::nullopt, drop_fail_line(token.error().message())};
  if (*token) return {RunsAs::UserThroughSudo, std::move(**token), {}};
  return {any_claim(env) ? RunsAs::RootThroughSudo : RunsAs::RootLogin, std::nullopt, {}};
}

}  // namespace kyt::platform
