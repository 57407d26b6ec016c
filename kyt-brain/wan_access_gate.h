#pragma once
// The access gate of the wide-area message road, with what it reads kept in
// memory: this node's key (its id), the access lists and the rows of
// recent outbound messages are read again only when one of their files
// changes, not once per message.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "kyt-platform/file_stamp.h"

namespace kyt::brain {

class WanAccessGate {
 public:
  // True when `sending_node` must be refused for `endpoint` at `now_ms`
  // (Unix milliseconds): store::peer_denied_access, bypassed when
  // store::recent_outbound_allows. Safe to call from several threads.
  bool denies(std::string_view endpoint, std::string_view sending_node, std::uint64_t now_ms);

 private:
  struct Loaded;
  std::mutex mutex_;
  std::shared_ptr<const Loaded> loaded_;
};

}  // namespace kyt::brain
