#include "kyt-brain/wan_access_gate.h"

#include <optional>
#include <string>

#include "kyt-identity/access_store.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/peer_access.h"
#include "kyt-identity/recent_outbound.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::brain {

struct WanAccessGate::Loaded {
  std::array<platform::FileStamp, 3> stamps;
  std::optional<std::string> own;
  store::AccessStore access;
  store::RecentOutbound recent;
};

bool WanAccessGate::denies(std::string_view endpoint, std::string_view sending_node, std::uint64_t now_ms) {
  std::shared_ptr<const Loaded> loaded;
  {
    std::lock_guard lock(mutex_);
    const std::array<platform::FileStamp, 3> now{platform::file_stamp(store::node_key_path()), platform::file_stamp(store::access_path()),
                                       platform::file_stamp(store::recent_outbound_path())};
    if (!loaded_ || loaded_->stamps != now) {
      auto fresh = std::make_shared<Loaded>();
      fresh->stamps = now;
      fresh->own = store::local_node_id_hex();
      fresh->access = store::AccessStore::load();
      fresh->recent = store::RecentOutbound::load();
      loaded_ = std::move(fresh);
    }
    loaded = loaded_;
  }
  const bool bypass =
      loaded->recent.contains_recent(endpoint, sending_node, now_ms, store::kRecentOutboundWindowMs);
  return store::peer_denied_access_with(loaded->own, loaded->access, endpoint, sending_node, bypass);
}

}  // namespace kyt::brain
