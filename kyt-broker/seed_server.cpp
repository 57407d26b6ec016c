/*
 * Accepts connections on the seed socket and answers requests through a route table, whose
 * handlers write the reply and say whether the connection goes on. Connection threads hold shared
 * pointers to the map and the stop switch, so they do not depend on the server object staying
 * alive. A stop request runs in a fixed order: reply, on_stop, flag, then waking the accept loop,
 * which sees the flag and returns.
 */
#include "kyt-broker/seed_server.h"

#include "kyt-ipc/local_server.h"
#include "kyt-platform/listener_renewal.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::daemon {

namespace {

using proto::Envelope;
using proto::IpcResult;

// What the requests of one connection share: the map, and whether the
// connection asked the server to stop.
struct SeedCall {
  // Stays valid because serve_seed_conn holds the owning pointer for the whole connection.
  SeedMap& map;
  bool stop_asked = false;
};

IpcResult<ConnNext> answer_ping(platform::LocalStream& conn, SeedCall& /*call*/, const Envelope& /*request*/) {
  return after(proto::write_ipc_frame(conn, Envelope::make(std::string(proto::kind::pong))));
}

IpcResult<ConnNext> put_seed(platform::LocalStream& conn, SeedCall& call, proto::Seed seed) {
  // The reply gets its own copy, since the next line moves the seed into the map.
  proto::SeedResult result{seed};
  call.map.put(std::move(seed));
  return after(proto::write_ipc_frame(conn, proto::record_envelope(std::string(proto::kind::seed_result), result)));
}

IpcResult<ConnNext> take_seed(platform::LocalStream& conn, SeedCall& call, proto::TakeReq take) {
  proto::SeedResult result{call.map.take(take.parent_pid)};
  return after(proto::write_ipc_frame(conn, proto::record_envelope(std::string(proto::kind::seed_result), result)));
}

// Answers "stopping" and ends the connection; serve_seed_conn then stops
// the server.
IpcResult<ConnNext> answer_stop(platform::LocalStream& conn, SeedCall& call, const Envelope& /*request*/) {
  // A failed write returns before stop_asked is set, so the server keeps running.
  if (auto sent = proto::write_ipc_frame(conn, Envelope::make(std::string(proto::kind::stopping))); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  call.stop_asked = true;
  return ConnNext::End;
}

const ServerRoute<SeedCall> kSeedRoutes[] = {
    {proto::kind::ping, answer_ping},
    {proto::kind::seed_put, with_record<SeedCall, proto::Seed, put_seed>},
    {proto::kind::seed_take, with_record<SeedCall, proto::TakeReq, take_seed>},
    {proto::kind::stop, answer_stop},
};

}  // namespace

bool SeedStopSwitch::set() {
  // The exchange picks one winner among concurrent callers; a loser may return while on_stop is
  // still running and the flag still clear.
  if (claimed_.exchange(true)) return false;
  if (on_stop_) on_stop_();
  flag_.store(true);
  return true;
}

void SeedStopSwitch::wake_accept_loop() const {
  if (addr_.connect()) return;
  if (!listening_at_.empty()) platform::interrupt_listener_at(listening_at_);
}

proto::IpcResult<std::unique_ptr<SeedServer>> SeedServer::bind(SocketAddr addr, SeedMapPtr map,
                                                               std::function<void()> on_stop) {
  auto listener = addr.listen();
  if (!listener) return std::unexpected(proto::IpcError::from_platform(listener.error()));
  // Needs addr.name, so it comes before addr is moved into the switch.
  auto gate = ConnGate::make(addr.name, connection_bound_for_open_files());
  auto stop = std::make_shared<SeedStopSwitch>(std::move(addr), std::move(on_stop), listener->path());
  return std::unique_ptr<SeedServer>(
      new SeedServer(std::move(*listener), std::move(map), std::move(stop), std::move(gate)));
}

proto::IpcResult<void> SeedServer::serve() {
  if (!listener_) return {};
  auto served = accept_connections(
      *listener_, *gate_,
      [map = map_, stop = stop_](platform::LocalStream conn) { serve_seed_conn(std::move(conn), map, stop); },
      [this] { return !stop_->is_set(); });
  // After a stop, or when accepting failed, the listener is closed.
  listener_.reset();
  // Once the flag is set, an accept error counts as success, because waking the loop may have shut
  // the listener down.
  if (!served && !stop_->is_set()) return std::unexpected(proto::IpcError::from_platform(served.error()));
  return {};
}

bool SeedServer::request_stop() {
  // Set before waking: a loop woken with the flag still clear would go back to waiting.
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
  SeedCall call{*map};
  (void)serve_routes(conn, call, kSeedRoutes);
  if (!call.stop_asked) return;
  stop->set();
  // Ended only after set(), so the client whose stop came first sees the close once on_stop has
  // returned, and before the woken loop can let serve() return.
  conn.shutdown();
  { platform::LocalStream closed = std::move(conn); }
  stop->wake_accept_loop();
}

}  // namespace kyt::daemon
