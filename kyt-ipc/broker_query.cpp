#include "kyt-ipc/broker_query.h"

#include "kyt-ipc/connect_broker.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-ipc/socket_addr.h"
#include "kyt-proto/ipc_socket_names.h"

namespace kyt::daemon {

BrokerResult<BrokerClient> connect_broker_for_query(std::chrono::milliseconds bound) {
  auto name = proto::broker_socket_name();
  if (!name) return std::unexpected(proto::IpcError::from_platform(name.error()));
  auto stream = SocketAddr(*name).connect_ipc();
  if (!stream) return std::unexpected(std::move(stream.error()));
  stream->set_read_deadline(std::chrono::steady_clock::now() + bound);
  return BrokerClient::over_stream(std::move(*stream));
}

std::vector<std::string> list_live_sessions() {
  std::vector<std::string> endpoints;
  if (!probe_daemon()) return endpoints;
  auto client = connect_broker_for_query();
  if (!client) return endpoints;
  auto sessions = client->sessions();
  if (!sessions) return endpoints;
  for (proto::SessionInfo& row : *sessions) {
    if (!row.endpoint.empty()) endpoints.push_back(std::move(row.endpoint));
  }
  return endpoints;
}

bool endpoint_hosted_here(std::string_view endpoint) {
  if (!probe_daemon()) return false;
  auto client = connect_broker_for_query();
  return client && endpoint_has_live_session(*client, endpoint);
}

}  // namespace kyt::daemon
