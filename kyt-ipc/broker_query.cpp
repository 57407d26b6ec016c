/*
 * Asks the running broker short questions, each over its own connection, and turns failures into a
 * plain answer. A query probes for the daemon first, then connects with one deadline for the
 * conversation, and stops at the first step that fails. Listing sessions has a second source, the
 * record on disk, which is read just while the daemon's instance lock is held.
 */
#include "kyt-ipc/broker_query.h"

#include <optional>

#include "kyt-ipc/connect_broker.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-ipc/socket_addr.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/hosted_now.h"

namespace kyt::daemon {

BrokerResult<BrokerClient> connect_broker_for_query(std::chrono::milliseconds bound) {
  auto name = proto::broker_socket_name();
  if (!name) return std::unexpected(proto::IpcError::from_platform(name.error()));
  auto stream = SocketAddr(*name).connect_ipc();
  if (!stream) return std::unexpected(std::move(stream.error()));
  // One fixed point in time, not a wait per read: with 5000 ms, a first read that takes 4 s leaves
  // 1 s for the rest.
  stream->set_read_deadline(std::chrono::steady_clock::now() + bound);
  return BrokerClient::over_stream(std::move(*stream));
}

namespace {

std::optional<std::vector<std::string>> ask_broker_for_sessions() {
  if (!probe_daemon()) return std::nullopt;
  auto client = connect_broker_for_query();
  if (!client) return std::nullopt;
  auto sessions = client->sessions();
  if (!sessions) return std::nullopt;
  std::vector<std::string> endpoints;
  for (proto::SessionInfo& row : *sessions) {
    if (!row.endpoint.empty()) endpoints.push_back(std::move(row.endpoint));
  }
  return endpoints;
}

}  // namespace

std::vector<std::string> list_live_sessions() {
  // An empty list from the broker is a real answer and is returned as it is; just a missing one
  // falls through to the record.
  if (auto asked = ask_broker_for_sessions()) return std::move(*asked);
  if (!daemon_holds_data_home()) return {};
  return store::live_hosted_now(store::hosted_now_path());
}

bool endpoint_hosted_here(std::string_view endpoint) {
  if (!probe_daemon()) return false;
  auto client = connect_broker_for_query();
  return client && endpoint_has_live_session(*client, endpoint);
}

bool daemon_holds_data_home() {
  auto home = platform::data_home();
  return home && instance_lock_held(platform::daemon_lock_path(*home));
}

}  // namespace kyt::daemon
