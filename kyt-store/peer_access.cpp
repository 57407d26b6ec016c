/*
 * Decides whether a peer may reach an endpoint, from state loaded afresh on each call to the
 * loading forms. This node's own key is exempt from the access rules.
 */
#include "kyt-store/peer_access.h"

#include "kyt-store/node_key_file.h"
#include "kyt-store/recent_outbound.h"

namespace kyt::store {

bool peer_denied_access_with(const std::optional<std::string>& own_hex, const AccessStore& access,
                             std::string_view endpoint, std::string_view peer_hex, bool bypass) {
  if (own_hex && *own_hex == peer_hex) return false;
  return !access.allows(endpoint, peer_hex, bypass);
}

bool peer_denied_access(std::string_view endpoint, std::string_view peer_hex, bool bypass) {
  std::optional<std::string> own_hex;
  // An unreadable key leaves own_hex empty; the exemption then cannot apply and the access store
  // alone decides.
  if (auto key = read_node_key()) own_hex = proto::key_to_hex(key->verifying_key().bytes());
  return peer_denied_access_with(own_hex, AccessStore::load(), endpoint, peer_hex, bypass);
}

bool recent_outbound_allows(std::string_view endpoint, std::string_view peer_hex, std::uint64_t now_ms) {
  return RecentOutbound::load().contains_recent(endpoint, peer_hex, now_ms, kRecentOutboundWindowMs);
}

}  // namespace kyt::store
