#include "kyt/api/auth.h"

#include <cstdlib>

#include <fmt/format.h>

#include "kyt-cli/api_token.h"
#include "kyt-codec/utf8.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_tree.h"
#include "kyt/api/common.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> from_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !proto::utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> resolve_one(std::optional<std::string> flag, const char* env) {
  if (flag) {
    if (flag->empty()) return std::nullopt;
    return flag;
  }
  return from_env(env);
}

// The perch of a valid id; nullopt for an id the rule refuses.
std::optional<fs::path> perch_of(std::string_view id) {
  if (!proto::validate_endpoint_id(id)) return std::nullopt;
  return store::perch_dir(id);
}

// True when another perch of the tree (not `id`) records `session_id`, or
// when the tree cannot be read: then nobody is known not to hold it.
bool claimed_elsewhere(std::string_view id, std::string_view session_id) {
  const auto tree = store::list_perch_tree(store::ulkery_dir());
  if (!tree) return true;
  for (const fs::path& p : *tree) {
    auto info = store::read_info_json(p);
    if (!info || info->id == id) continue;
    if (!info->session_id.empty() && info->session_id == session_id) return true;
  }
  return false;
}

// True when the perch records an owner process and it runs.
bool owner_runs(const fs::path& perch) {
  const auto pid = store::read_perch_pid(perch);
  return pid && platform::pid_alive(*pid);
}

// The re-pin of a dead owner's perch from session `old` to `given`, checked
// and written in one step under the perch lock. Refused (false) when the
// record is gone or no longer holds `old`, when its recorded owner runs, or
// when a session took the perch since this process started; false also when
// the write fails. Done: session_id is `given`, every other key kept (the
// pid included), the take is recorded as a bind records it, and `*pid` is
// the recorded pid.
bool repin_dead_owner(const fs::path& perch, std::string_view old, std::string_view given,
                      std::optional<std::uint32_t>* pid) {
  auto lock = store::lock_info(perch);
  if (!lock) return false;
  auto info = store::read_info_json(perch);
  if (!info || info->session_id != old || owner_runs(perch)) return false;
  // A session that took the perch after this call began overlapped it: of
  // two rescues (or a rescue and a bind) at once, the second is refused.
  if (session_taken_since_this_process_started(*info)) return false;
  *pid = store::read_perch_pid(perch);
  info->session_id = std::string(given);
  mark_session_taken(*info);
  return store::InfoJson::write(perch, *info).has_value();
}

}  // namespace

AuthFlags resolve_auth_flags(std::optional<std::string> token, std::optional<std::string> session_id) {
  return AuthFlags{resolve_one(std::move(token), "KYT_API_TOKEN"),
                   resolve_one(std::move(session_id), "ULK_SESSION_ID")};
}

AuthDecision authorize_perch(std::string_view id, const AuthFlags& flags) {
  auto perch = perch_of(id);
  if (!perch) return AuthDecision::NoPerch;
  auto info = store::read_info_json(*perch);
  if (!info) return AuthDecision::NoPerch;

  if (flags.token) {
    if (auto stored = read_api_token(*perch); stored && api_token_matches(*flags.token, *stored))
      return AuthDecision::Accepted;
  }
  if (!flags.session_id || info->session_id.empty()) return AuthDecision::Refused;
  const std::string& given = *flags.session_id;
  if (given == info->session_id) return AuthDecision::Accepted;

  // Dead-owner rescue: the recorded owner is gone and nobody else holds the
  // presented session.
  if (owner_runs(*perch)) return AuthDecision::Refused;
  if (claimed_elsewhere(info->id, given)) return AuthDecision::Refused;
  const std::string old = info->session_id;
  std::optional<std::uint32_t> pid;
  if (!repin_dead_owner(*perch, old, given, &pid)) return AuthDecision::Refused;
  api_line(fmt::format("SESSION_REPIN:{}: dead owner (pid {}) — re-pinned session {} -> {} (dead-owner rescue)", id,
                       pid ? std::to_string(*pid) : std::string("?"), shown(old), shown(given)));
  return AuthDecision::Accepted;
}

AuthDecision authorize_worker(std::string_view id, const AuthFlags& flags) {
  auto perch = perch_of(id);
  if (!perch) return AuthDecision::NoPerch;
  auto info = store::read_info_json(*perch);
  if (!info) return AuthDecision::NoPerch;
  if (!flags.session_id) return AuthDecision::Refused;
  if (*flags.session_id == info->session_id) return AuthDecision::Accepted;
  // <parent perch>/nested/<worker>: two levels up is the parent's perch.
  const fs::path parent = perch->parent_path().parent_path();
  if (auto pinfo = store::read_info_json(parent); pinfo && pinfo->session_id == *flags.session_id)
    return AuthDecision::Accepted;
  return AuthDecision::Refused;
}

namespace {

// With no perch found for `id`: says so when its perch cannot be read (it
// is not known to be missing); true when it did.
bool said_perch_unreadable(std::string_view id) {
  if (!proto::validate_endpoint_id(id)) return false;
  const auto closed = store::unreadable_perch(id);
  if (!closed) return false;
  api_line(fmt::format("AUTH_FAIL:{}: {}", shown(id), *closed));
  return true;
}

}  // namespace

int refuse_perch(std::string_view id, AuthDecision decision) {
  if (decision == AuthDecision::NoPerch && said_perch_unreadable(id)) return 1;
  if (decision == AuthDecision::NoPerch)
    api_line(fmt::format("NO_ENDPOINT:{} has no perch to authenticate against", shown(id)));
  else
    api_line(fmt::format("AUTH_REFUSED:{} (need --token or matching --session-id)", shown(id)));
  return 1;
}

int refuse_worker(std::string_view id, AuthDecision decision) {
  if (decision == AuthDecision::NoPerch && said_perch_unreadable(id)) return 1;
  if (decision == AuthDecision::NoPerch)
    api_line(fmt::format("NO_ENDPOINT:{} has no perch to authenticate against", shown(id)));
  else
    api_line(fmt::format(
        "AUTH_REFUSED:{} (need a matching --session-id: the parent's current or the worker's registration sid)",
        shown(id)));
  return 1;
}

}  // namespace kyt::cli
