#include "kyt-ipc/connect_broker.h"

#include <fmt/format.h>

#include "kyt-proto/ipc_socket_names.h"

namespace kyt::daemon {

std::expected<BrokerClient, BrokerError> connect_broker() {
  // The failure keeps its kind; its text gains the step's prefix.
  const auto prefixed = [](BrokerError e) {
    e.message = fmt::format("broker connect: {}", e.message);
    return std::unexpected(std::move(e));
  };
  auto name = proto::broker_socket_name();
  if (!name) return prefixed(proto::IpcError::from_platform(name.error()));
  auto client = BrokerClient::connect_with_reader(*name, kConnectBrokerReadDeadline);
  if (!client) return prefixed(std::move(client.error()));
  return std::move(*client);
}

BrokerResult<std::optional<std::uint64_t>> find_endpoint_session(BrokerClient& client, std::string_view endpoint) {
  auto sessions = client.sessions();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  // Sessions spawned without an endpoint carry an empty one: an empty id
  // names no endpoint and must not match them.
  if (endpoint.empty()) return std::nullopt;
  for (const proto::SessionInfo& row : *sessions) {
    if (row.endpoint == endpoint) return row.session_id;
  }
  return std::nullopt;
}

bool endpoint_has_live_session(BrokerClient& client, std::string_view endpoint) {
  auto found = find_endpoint_session(client, endpoint);
  return found && found->has_value();
}

}  // namespace kyt::daemon
