/*
 * Decides whether an agent may use a gated capability and carries a person's answer back into the
 * grant rows. check_grant gives the verdict from a store in hand, gate_capability from the one on
 * disk. After NeedsConsent, a typed line goes through parse_consent_answer and
 * remember_always_grant, whose new row makes the next check Allowed, while notify_consent_needed
 * posts a notice instead. Functions that take a GrantStore change only that object and leave
 * saving to the caller; revoke_owner_shutdown updates the store on disk itself.
 */
#include "kyt-shell/capability_gate.h"

#include <fmt/format.h>

#include "kyt-codec/debug_escape.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-delivery/notif_posting.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/notif_store.h"
#include "kyt-store/perch_store.h"

namespace kyt::shell {

namespace {

// The view points into the request's own string, so it must not outlive `r`.
std::optional<std::string_view> qualifier_of(const ConsentRequest& r) {
  if (!r.qualifier) return std::nullopt;
  return *r.qualifier;
}

// The agent's home subnet when this node holds it, else the node's only
// subnet, else this machine's own notices: the notice the consent line
// tells a person to answer always exists.
std::string consent_subnet(std::string_view agent) {
  const store::SubnetStore subnets = store::SubnetStore::load();
  // Text that fails the id rule is never used to build a perch path; it goes straight on to the
  // choice by subnet count.
  if (proto::validate_endpoint_id(agent)) {
    auto info = store::read_info_json(store::perch_dir(agent));
    if (info && info->home_subnet && subnets.find(*info->home_subnet) != nullptr) return *info->home_subnet;
  }
  // With two subnets held and no usable home subnet nothing singles one out, so the notice falls
  // to the machine's own.
  if (subnets.subnets.size() == 1) return subnets.subnets.front().name;
  return std::string(store::kOwnNoticesSubnet);
}

// The capability or qualifier rule of check_grant_values; `what` names the
// field in the reason.
std::expected<void, std::string> check_grant_text(std::string_view what, std::string_view text) {
  if (text.empty()) return std::unexpected(fmt::format("{} must not be empty", what));
  // Tested before the text is quoted below, so an overlong value is named by its size alone: 257
  // bytes gives "capability is 257 bytes (at most 256)".
  if (text.size() > kMaxGrantTextBytes)
    return std::unexpected(fmt::format("{} is {} bytes (at most {})", what, text.size(), kMaxGrantTextBytes));
  if (!proto::utf8_valid(text) || proto::has_control_chars(text))
    return std::unexpected(fmt::format("{} {}: control characters and invalid UTF-8 are refused", what,
                                       proto::debug_str(text)));
  return {};
}

}  // namespace

// Fields are checked in the order capability, agent, qualifier, and the first failure is the one
// reported.
std::expected<void, std::string> check_grant_values(std::string_view capability, std::string_view agent,
                                                    std::optional<std::string_view> qualifier) {
  if (auto ok = check_grant_text("capability", capability); !ok) return ok;
  if (auto valid = proto::validate_endpoint_id(agent); !valid) {
    // An id too long to be one is not repeated.
    const std::string named = agent.size() > kMaxGrantTextBytes ? std::string() : " " + proto::debug_str(agent);
    return std::unexpected(fmt::format("agent{}: {}", named, valid.error().message()));
  }
  // An absent qualifier passes, but one that is present and empty is refused as empty.
  if (qualifier) return check_grant_text("qualifier", *qualifier);
  return {};
}

bool is_reserved_capability(std::string_view capability) {
  return capability == "remote-exec" || capability == "instantiate-anywhere";
}

GateVerdict check_grant(const store::GrantStore& grants, const ConsentRequest& request) {
  // Comes before the lookup, so a row for a reserved id that is already in the store cannot turn
  // the verdict into Allowed.
  if (is_reserved_capability(request.capability)) return GateVerdict::Refused;
  if (grants.contains(request.capability, request.agent, request.node, qualifier_of(request)))
    return GateVerdict::Allowed;
  return GateVerdict::NeedsConsent;
}

GateVerdict gate_capability(const ConsentRequest& request) {
  // A store that cannot be read grants nothing: consent is needed.
  return check_grant(store::GrantStore::load().value_or(store::GrantStore{}), request);
}

ConsentAnswer parse_consent_answer(std::string_view line, bool always_offered) {
  const auto first = line.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return ConsentAnswer::Deny;
  // `first` proves there is a character to keep, so the backward search cannot fail. For "  ONCE
  // \n" it finds 5 and `first` is 2, which keeps 5 - 2 + 1 = 4 characters.
  line = line.substr(first, line.find_last_not_of(" \t\r\n\v\f") - first + 1);
  std::string word(line);
  // Only A to Z are lowered, independent of the locale.
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "o" || word == "once") return ConsentAnswer::Once;
  // When Always is not offered, "a" drops through to Deny; it is not weakened to Once.
  if ((word == "a" || word == "always") && always_offered) return ConsentAnswer::Always;
  return ConsentAnswer::Deny;
}

ConsentAnswer remember_always_grant(store::GrantStore& grants, const ConsentRequest& request, ConsentAnswer answer) {
  if (answer == ConsentAnswer::Always)
    grants.grant(request.capability, request.agent, request.node, qualifier_of(request));
  return answer;
}

std::string format_consent_notice(const ConsentRequest& r) {
  const std::string qual = r.qualifier ? fmt::format(" qual={}", *r.qualifier) : std::string();
  const std::string option = r.qualifier ? fmt::format(" --qualifier {}", *r.qualifier) : std::string();
  return fmt::format(
      "consent-needed cap={} agent={} node={}{}\nallow always: `kyt grant add {} {}{}` \u2014 or answer once / dismiss "
      "to deny",
      r.capability, r.agent, r.node, qual, r.capability, r.agent, option);
}

// Returns nothing, so a caller learns of a failed post only from the line on standard error.
void notify_consent_needed(const ConsentRequest& request) {
  const std::string subnet = consent_subnet(request.agent);
  auto notifs = store::NotifStore::open();
  if (!notifs) {
    daemon::write_stderr_line(fmt::format("CONSENT_NOTIF_FAIL: {}", notifs.error().message()));
    return;
  }
  store::EpochCounter epoch = store::EpochCounter::open();
  auto posted = daemon::post_notification(*notifs, request.node, epoch, subnet, "consent", request.agent,
                                          format_consent_notice(request), daemon::load_subnet_view(),
                                          store::ulkery_dir(), daemon::unix_now_ms());
  if (posted)
    daemon::write_stderr_line(fmt::format("CONSENT_NOTIF:{} (answer it or use the grant-add line it carries)",
                                          posted->first.notif_id));
  else
    daemon::write_stderr_line(fmt::format("CONSENT_NOTIF_FAIL: {}", posted.error().message()));
}

// The capability text and the absent qualifier must stay the same as in revoke_owner_shutdown, or
// the revoke would miss this row.
void grant_owner_shutdown(store::GrantStore& grants, std::string_view shell, std::string_view node) {
  grants.grant("owner-shutdown", shell, node, std::nullopt);
}

void revoke_owner_shutdown(std::string_view shell) {
  // The node id comes from this machine, not from the caller, so only a row granted under this
  // node's id is removed.
  const auto node = store::local_node_id_hex();
  if (!node) return;
  (void)store::GrantStore::update(
      [&](store::GrantStore& g) { return g.revoke("owner-shutdown", shell, *node, std::nullopt); });
}

}  // namespace kyt::shell
