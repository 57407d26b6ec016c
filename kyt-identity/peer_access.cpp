/*
 * Answers access questions from the stores on disk. peer_denied_access gathers this node's id and
 * the access list, and peer_denied_access_with decides. The recent-outbound answer is not
 * consulted there: a caller has to pass it in as the bypass.
 */
#include "kyt-identity/peer_access.h"

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/recent_outbound.h"

namespace kyt::store {

bool peer_denied_access_with(const std::optional<std::string>& own_hex, const AccessStore& access,
                             std::string_view endpoint, std::string_view peer_hex, bool bypass) {
  // Tested before the list, so an empty or damaged list cannot shut the node out of its own
  // endpoints.
  if (own_hex && *own_hex == peer_hex) return false;
  return !access.allows(endpoint, peer_hex, bypass);
}

bool peer_denied_access(std::string_view endpoint, std::string_view peer_hex, bool bypass) {
  return peer_denied_access_with(local_node_id_hex(), AccessStore::load(), endpoint, peer_hex, bypass);
}

bool recent_outbound_allows(std::string_view endpoint, std::string_view peer_hex, std::uint64_t now_ms) {
  return RecentOutbound::load().contains_recent(endpoint, peer_hex, now_ms, kRecentOutboundWindowMs);
}

}  // namespace kyt::store
