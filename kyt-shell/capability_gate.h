#pragma once
// The gate of the capabilities an agent may use on this node only with a
// person's consent: minting an approval-gated shell ("spawn-shell"), a
// shell asking its owner to shut down ("owner-shutdown"), an approval-gated
// shell op ("shell-act:<op>"). The grant store is default-deny: a matching
// grant row allows, anything else needs consent, and two reserved ids are
// refused outright. Also the grammar of a person's answer, remembering an
// "always" answer, and the consent notification posted when nobody can be
// asked at a terminal.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-identity/grant_store.h"

namespace kyt::shell {

// One ask: capability, subject agent, node (64 hex digits, or empty when
// the node has no identity) and the optional narrower target.
struct ConsentRequest {
  std::string capability;
  std::string agent;
  std::string node;
  std::optional<std::string> qualifier;
  bool operator==(const ConsentRequest&) const = default;
};

enum class GateVerdict { Allowed, NeedsConsent, Refused };
enum class ConsentAnswer { Once, Always, Deny };

// Longest capability or qualifier a new grant row takes, in bytes.
inline constexpr std::size_t kMaxGrantTextBytes = 256;

// Checks the values of a grant row a person writes: the agent passes the
// endpoint id rule (so the row's "capability:agent:qualifier" line reads
// one way); the capability, and the qualifier when given, are 1 to 256
// bytes of UTF-8 without control characters. The reason it is refused,
// e.g. `agent "../x": endpoint id has a disallowed character '.' at
// position 0 (…)`.
std::expected<void, std::string> check_grant_values(std::string_view capability, std::string_view agent,
                                                    std::optional<std::string_view> qualifier);

// True for the reserved deferred ids "remote-exec" and "instantiate-anywhere".
bool is_reserved_capability(std::string_view capability);

// Refused for a reserved id; Allowed when `grants` holds a row equal in all
// four fields (an absent qualifier matches only an absent one); else
// NeedsConsent.
GateVerdict check_grant(const store::GrantStore& grants, const ConsentRequest& request);

// check_grant against identity/trust/grants.json (an unreadable file is an
// empty store). Writes nothing.
GateVerdict gate_capability(const ConsentRequest& request);

// The answer typed at a consent prompt: trimmed, ASCII lower-cased; "o" or
// "once" Once; "a" or "always" Always when offered, else Deny; anything
// else Deny.
ConsentAnswer parse_consent_answer(std::string_view line, bool always_offered);

// Adds the request as a grant row to `grants` (no duplicate) when the
// answer is Always; returns the answer unchanged.
ConsentAnswer remember_always_grant(store::GrantStore& grants, const ConsentRequest& request, ConsentAnswer answer);

// "consent-needed cap=<c> agent=<a> node=<n>[ qual=<q>]\nallow always: `kyt
// grant add <c> <a>[ --qualifier <q>]` — or answer once / dismiss to deny".
std::string format_consent_notice(const ConsentRequest& request);

// Posts the consent notification of `request` (kind "consent", from the
// agent) in the agent's home subnet when this node holds it, else in the
// node's only subnet, else among this machine's own notices
// (kOwnNoticesSubnet), and prints "CONSENT_NOTIF:<id> (answer it or use the
// grant-add line it carries)" or "CONSENT_NOTIF_FAIL: <error>" (also when
// the notification store cannot be opened) on standard error.
void notify_consent_needed(const ConsentRequest& request);

// Adds {"owner-shutdown", shell, node, no qualifier} to `grants`.
void grant_owner_shutdown(store::GrantStore& grants, std::string_view shell, std::string_view node);

// Removes that row for this node from the store on disk, when the node has
// an identity; saves only when a row went. Best effort, silent.
void revoke_owner_shutdown(std::string_view shell);

}  // namespace kyt::shell
