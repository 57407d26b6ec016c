#pragma once
// May a node reach one of this node's endpoints? The one question the brain
// asks before it serves a stream that another node opened.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-identity/access_store.h"

namespace kyt::store {

// True when `peer_hex` must be refused for `endpoint`: never for this node
// itself (its id read from identity/node.key when that file exists; the key
// is never created here), never with `bypass`, never for an endpoint
// without an access entry; otherwise unless the entry lists the peer. A
// damaged access.json refuses every other node (fails closed). Ids are
// compared byte for byte.
bool peer_denied_access(std::string_view endpoint, std::string_view peer_hex, bool bypass);

// The same decision on given inputs: this node's id (nullopt when unknown)
// and the loaded access store.
bool peer_denied_access_with(const std::optional<std::string>& own_hex, const AccessStore& access,
                             std::string_view endpoint, std::string_view peer_hex, bool bypass);

// True when `endpoint` wrote to `peer_hex` at most 15 minutes before
// `now_ms` (a row stamped in the future counts as just written), by
// identity/trust/recent-outbound.json; false when the file is missing or
// does not decode.
bool recent_outbound_allows(std::string_view endpoint, std::string_view peer_hex, std::uint64_t now_ms);

}  // namespace kyt::store
