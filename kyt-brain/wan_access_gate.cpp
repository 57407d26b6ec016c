/*
 * Answers each access question from one cached load, where a recent outbound message to the
 * sending node overrides the access lists.
 */
#include "kyt-brain/wan_access_gate.h"

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/peer_access.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::brain {

WanAccessGate::WanAccessGate()
    : files_({store::node_key_path(), store::access_path(), store::recent_outbound_path()},
             [](const store::CachedStoreFiles<Loaded, 3>::Paths& paths) {
               // paths[0] goes unused here: it is listed so that a changed key file reloads the
               // id. Indexes 1 and 2 follow the list above.
               return Loaded{store::local_node_id_hex(), store::AccessStore::load_from(paths[1]),
                             store::RecentOutbound::load_from(paths[2])};
             }) {}

bool WanAccessGate::denies(std::string_view endpoint, std::string_view sending_node, std::uint64_t now_ms) {
  // Holding this pointer keeps both checks on the same load, even if another thread's call
  // reloads.
  const std::shared_ptr<const Loaded> loaded = files_.get();
  // A row 10 minutes old still bypasses the list; one 16 minutes old does not.
  const bool bypass =
      loaded->recent.contains_recent(endpoint, sending_node, now_ms, store::kRecentOutboundWindowMs);
  return store::peer_denied_access_with(loaded->own, loaded->access, endpoint, sending_node, bypass);
}

}  // namespace kyt::brain
