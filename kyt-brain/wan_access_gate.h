#pragma once
// The access gate of the wide-area message road, with what it reads kept in
// memory: this node's key (its id), the access lists and the rows of
// recent outbound messages are read again only when one of their files
// changes, not once per message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-identity/access_store.h"
#include "kyt-identity/recent_outbound.h"
#include "kyt-store/cached_store_file.h"

namespace kyt::brain {

class WanAccessGate {
 public:
  // Reads the files of the running data home.
  WanAccessGate();

  // True when `sending_node` must be refused for `endpoint` at `now_ms`
  // (Unix milliseconds): store::peer_denied_access, bypassed when
  // store::recent_outbound_allows. Safe to call from several threads.
  bool denies(std::string_view endpoint, std::string_view sending_node, std::uint64_t now_ms);

 private:
  struct Loaded {
    std::optional<std::string> own;
    store::AccessStore access;
    store::RecentOutbound recent;
  };
  // identity/node.key, the access lists, the recent outbound rows.
  store::CachedStoreFiles<Loaded, 3> files_;
};

}  // namespace kyt::brain
