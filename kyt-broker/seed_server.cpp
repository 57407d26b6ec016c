#include "kyt-broker/seed_server.h"

#include <chrono>

#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::daemon {

namespace {

using proto::Envelope;

// One request; false when the connection is to end.
bool handle_request(platform::LocalStream& conn, const Envelope& request, SeedMap& map) {
  const std::string& kind = request.kind;
  if (kind == proto::kind::ping) {
    return proto::write_ipc_frame(conn, Envelope::make(std::string(proto::kind::pong))).has_value();
  }
  if (kind == proto::kind::seed_put) {
    auto seed = json::from_value<proto::Seed>(request.payload);
    if (!seed) return false;
    proto::SeedResult result{*seed};
    map.put(std::move(*seed));
    return proto::write_ipc_frame(conn, proto::record_envelope(std::string(proto::kind::seed_result), result))
        .has_value();
  }
  if (kind == proto::kind::seed_take) {
    auto take = json::from_value<proto::TakeReq>(request.payload);
    if (!take) return false;
    proto::SeedResult result{map.take(take->parent_pid)};
    return proto::write_ipc_frame(conn, proto::record_envelope(std::string(proto::kind::seed_result), result))
        .has_value();
  }
  return true;  // an unknown kind: ignored, the connection stays open
}

}  // namespace

bool SeedStopSwitch::set() {
  if (flag_.exchange(true)) return false;
  if (on_stop_) on_stop_();
  return true;
}

void SeedStopSwitch::wake_accept_loop() const { (void)addr_.connect(); }

proto::IpcResult<std::unique_ptr<SeedServer>> SeedServer::bind(SocketAddr addr, SeedMapPtr map,
                                                               std::function<void()> on_stop) {
  auto listener = addr.listen();
  if (!listener) return std::unexpected(proto::IpcError::from_platform(listener.error()));
  auto gate = ConnGate::make(addr.name, connection_bound_for_open_files());
  auto stop = std::make_shared<SeedStopSwitch>(std::move(addr), std::move(on_stop));
  return std::unique_ptr<SeedServer>(
      new SeedServer(std::move(*listener), std::move(map), std::move(stop), std::move(gate)));
}

proto::IpcResult<void> SeedServer::serve() {
  while (listener_) {
    auto conn = listener_->accept_retrying([this] { return !stop_->is_set(); });
    if (!conn) {
      listener_.reset();
      return std::unexpected(proto::IpcError::from_platform(conn.error()));
    }
    if (stop_->is_set()) {
      // The connection (usually the stop handler's own wake-up) is closed
      // unserved, and so is the listener.
      listener_.reset();
      return {};
    }
    // Past the bound, or when the system refuses the thread, the connection
    // is closed unserved: the client sees it close.
    auto ticket = gate_->admit(*conn);
    if (!ticket) continue;
    (void)gate_->start_thread([ticket, c = std::make_shared<platform::LocalStream>(std::move(*conn)), map = map_,
                               stop = stop_]() mutable { serve_seed_conn(std::move(*c), map, stop); });
  }
  return {};
}

bool SeedServer::request_stop() {
  const bool first = stop_->set();
  stop_->wake_accept_loop();
  return first;
}

proto::IpcResult<void> serve_seed_map(const SocketAddr& addr, SeedMapPtr map, std::function<void()> on_stop) {
  auto server = SeedServer::bind(addr, std::move(map), std::move(on_stop));
  if (!server) return std::unexpected(server.error());
  return (*server)->serve();
}

void serve_seed_conn(platform::LocalStream conn, SeedMapPtr map, std::shared_ptr<SeedStopSwitch> stop) {
  if (!proto::read_hello(conn, proto::Role::Brain, std::chrono::steady_clock::now() + proto::kHelloDeadline)) {
    return;
  }
  for (;;) {
    auto request = proto::read_ipc_frame(conn);
    if (!request) return;
    if (request->kind == proto::kind::stop) {
      if (!proto::write_ipc_frame(conn, Envelope::make(std::string(proto::kind::stopping)))) return;
      stop->set();
      conn.shutdown();
      { platform::LocalStream closed = std::move(conn); }
      stop->wake_accept_loop();
      return;
    }
    if (!handle_request(conn, *request, *map)) return;
  }
}

}  // namespace kyt::daemon
