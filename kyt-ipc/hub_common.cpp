/*
 * Holds the non-template helpers shared by hubs and their clients. On the server side, listening
 * leads into the accept loop, with a gate bounding the connections; on the client side, a request
 * is written and the connection dropped. Platform errors are turned into IPC errors on the way
 * out.
 */
#include "kyt-ipc/hub_common.h"

#include "kyt-ipc/conn_gate.h"
#include "kyt-proto/constant_time.h"

namespace kyt::daemon {

bool hub_token_equal(std::string_view a, std::string_view b) {
  return proto::constant_time_equal(a, b);
}

std::string hub_pair_key(std::string_view owner, std::string_view shell_id) {
  std::string key;
  key.reserve(owner.size() + 1 + shell_id.size());
  key.append(owner).append("/").append(shell_id);
  return key;
}

proto::IpcResult<void> serve_hub_socket(const SocketAddr& addr, ConnServe serve) {
  auto listener = addr.listen();
  if (!listener) return std::unexpected(proto::IpcError::from_platform(listener.error()));
  return serve_hub_listener(std::move(*listener), addr.name, std::move(serve));
}

proto::IpcResult<void> serve_hub_listener(platform::LocalListener listener, const std::string& name, ConnServe serve) {
  auto gate = ConnGate::make(name, connection_bound_for_open_files());
  // No keep_going is passed, so nothing asks this loop to stop: it comes back only when accepting
  // fails.
  auto served = accept_connections(listener, *gate, serve);
  if (!served) return std::unexpected(proto::IpcError::from_platform(served.error()));
  return {};
}

proto::IpcResult<void> post_hub_request(const SocketAddr& addr, const proto::Envelope& request) {
  auto conn = addr.connect_ipc();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return proto::write_ipc_frame(*conn, request);
}

}  // namespace kyt::daemon
