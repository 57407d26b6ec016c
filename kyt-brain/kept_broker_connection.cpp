/*
 * Lends one lazily made broker client to callers in turn.
 */
#include "kyt-brain/kept_broker_connection.h"

namespace kyt::brain {

bool KeptBrokerConnection::use(const std::function<bool(daemon::BrokerClient& client)>& exchange) {
  // Held while `exchange` runs, so `exchange` must not call `use` on this object.
  std::lock_guard lock(mutex_);
  if (!client_) {
    std::string name = socket_name_;
    if (name.empty()) {
      auto here = daemon::broker_socket_name_here();
      if (!here) return false;
      name = std::move(*here);
    }
    auto made = daemon::BrokerClient::connect_with_reader(name, answer_bound_);
    if (!made) return false;
    client_.emplace(std::move(*made));
  }
  if (!exchange(*client_)) client_.reset();
  // True even when `exchange` failed: it only says that it ran.
  return true;
}

}  // namespace kyt::brain
