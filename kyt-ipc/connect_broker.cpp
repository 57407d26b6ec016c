/*
 * Connects to the broker, finds an endpoint's session in its table and ends it on request. The
 * look-ups build on one another: the row search asks for the whole list, the id search takes the
 * id from that row, and the yes-or-no form drops the error. Ending a session sends a kill and then
 * polls the list on the same connection until the id is gone.
 */
#include "kyt-ipc/connect_broker.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/ipc_session_records.h"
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

BrokerResult<std::optional<proto::SessionInfo>> find_endpoint_session_row(BrokerClient& client,
                                                                         std::string_view endpoint) {
  // Asked before the empty check, so a broken connection is reported even for an empty endpoint.
  auto sessions = client.sessions();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  // Sessions spawned without an endpoint carry an empty one: an empty id
  // names no endpoint and must not match them.
  if (endpoint.empty()) return std::nullopt;
  for (proto::SessionInfo& row : *sessions) {
    if (row.endpoint == endpoint) return std::move(row);
  }
  return std::nullopt;
}

BrokerResult<std::optional<std::uint64_t>> find_endpoint_session(BrokerClient& client, std::string_view endpoint) {
  auto row = find_endpoint_session_row(client, endpoint);
  if (!row) return std::unexpected(std::move(row.error()));
  // Two layers: the outer result holds the request's error, the inner optional says whether a row
  // matched.
  if (!*row) return std::nullopt;
  return (*row)->session_id;
}

bool endpoint_has_live_session(BrokerClient& client, std::string_view endpoint) {
  auto found = find_endpoint_session(client, endpoint);
  return found && found->has_value();
}

BrokerResult<bool> end_endpoint_session(BrokerClient& client, std::string_view endpoint,
                                        std::chrono::milliseconds bound) {
  auto found = find_endpoint_session(client, endpoint);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  const std::uint64_t id = **found;
  if (auto sent = client.send(proto::kind::kill, json::to_value(proto::KillReq{id})); !sent)
    return std::unexpected(std::move(sent.error()));
  // The wait starts once the kill is sent and is checked between requests, so it does not cut
  // short a list request in progress.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // A kill that fails answers with an error before the list; one of a
    // session that ended by itself meanwhile answers "no such session".
    auto sessions = client.sessions();
    if (!sessions) {
      // The session is already gone, which is the outcome wanted, so the list is asked for again.
      // The match is on the exact text: with other wording this would be returned as a failure.
      if (sessions.error().message == fmt::format("no such session {}", id)) continue;
      return std::unexpected(std::move(sessions.error()));
    }
    // Compared by id, not endpoint, so another session under the same endpoint does not count as
    // the old one still running.
    const bool listed = std::any_of(sessions->begin(), sessions->end(),
                                    [id](const proto::SessionInfo& row) { return row.session_id == id; });
    if (!listed) return true;
    // Checked after the list, so even a bound of 0 gets one look, and a session gone at the last
    // look counts as ended.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(BrokerError{proto::IpcErrc::TimedOut,
                                         fmt::format("session {} still runs {} s after it was ended", id,
                                                     std::chrono::duration_cast<std::chrono::seconds>(bound).count()),
                                         0});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kyt::daemon
