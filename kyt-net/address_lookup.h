#pragma once
// Where a dial finds addresses for a node id that its record does not
// carry: local-network discovery implements it.
#include <chrono>
#include <vector>

#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-proto/node_key.h"

namespace kyt::net {

class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  // The fresh addresses heard for `id`, possibly none.
  virtual std::vector<proto::SocketAddr> lookup(const proto::KeyBytes& id) = 0;
  // Asks the network for `id` (answers arrive through lookup later).
  virtual void query(const proto::KeyBytes& id) = 0;
};

}  // namespace kyt::net
