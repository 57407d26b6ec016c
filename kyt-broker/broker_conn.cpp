// The broker's accept loop and the per-connection loop: the hello, then one
// request after another, each answered on the connection's writer; then the
// clean-up of what the connection subscribed to.
#include <fmt/format.h>

#include <system_error>

#include "kyt-broker/broker_endpoint_ops.h"
#include "kyt-broker/broker_net_ops.h"
#include "kyt-broker/broker_ops.h"
#include "kyt-broker/broker_pair_ops.h"
#include "kyt-ipc/local_server.h"

namespace kyt::daemon {
namespace {

using proto::Envelope;

// Performs one request of this connection.
void dispatch_one(BrokerState& state, BrokerConn& conn, NetOpContext& net_ctx, const proto::Envelope& request) {
  const std::string& kind = request.kind;
  if (kind == "sessions") return op_sessions(state, conn);
  if (kind == "broker-image") return op_broker_image(conn);
  if (kind == "stall-evicts") return op_stall_evicts(conn);
  if (kind == "brain-restart") return op_brain_restart(state, conn);
  if (kind == "subscribe") return op_subscribe(state, conn, request);
  if (kind == "unsubscribe") return op_unsubscribe(state, conn, request);
  if (kind == "spawn") return op_spawn(state, conn, request);
  if (kind == "kill") return op_kill(state, conn, request);
  if (kind == "resize") return op_resize(state, conn, request);
  if (kind == "input") return op_input(state, conn, request);
  if (kind == "endpoint-input") return op_endpoint_input(state, conn, request);
  if (kind == "adapter-apply") return op_adapter_apply(state, conn, request);
  if (dispatch_net_op(request, net_ctx)) return;
  send_error_event(*conn.writer, fmt::format("unknown command kind {}", kind));
}

// Releases this connection's part in every session it subscribed to or
// spawned, under the table lock so no session leaves the table meanwhile.
void release_sessions(BrokerState& state, const BrokerConn& conn) {
  std::lock_guard lock(state.sessions->mutex);
  for (std::uint64_t id : conn.sessions) {
    auto it = state.sessions->slots.find(id);
    if (it == state.sessions->slots.end()) continue;
    auto locked = lock_output_ring(*it->second.session);
    release_writer_subscriptions(*locked, conn.writer.get());
  }
}

}  // namespace

void broker_accept_loop(std::shared_ptr<BrokerState> state) {
  (void)accept_connections(state->listener, *state->gate,
                           [state](platform::LocalStream conn) { dispatch_broker_ops(state, std::move(conn)); });
}

void dispatch_broker_ops(std::shared_ptr<BrokerState> state, platform::LocalStream conn) {
  auto write_half = conn.try_clone();
  if (!write_half) return;
  BrokerConn bc;
  bc.writer = std::make_shared<ConnWriter>(std::move(*write_half));
  NetOpContext net_ctx{state->net_host(), *state->ledger, bc.writer,           bc.net_streams,
                       bc.presence,        *state->meets,  state->next_session_id, state->pairing.get()};

  auto served = serve_requests(conn, [&](const Envelope& request) {
    // The host may be attached after this connection began (bind retry).
    net_ctx.host = state->net_host();
    try {
      dispatch_one(*state, bc, net_ctx, request);
    } catch (const std::system_error& e) {
      // A thread the operation needed was refused (a task limit): that one
      // request fails, the connection and the broker go on.
      send_error_event(*bc.writer, fmt::format("{} refused: {}", request.kind, e.what()));
    }
    return proto::IpcResult<ConnNext>(ConnNext::Read);
  });
  // Only the hello fails the loop: a client without one leaves nothing to
  // release.
  if (!served) return;

  release_sessions(*state, bc);
  net_ctx.host = state->net_host();
  release_net_subscriptions(net_ctx);
  // The connection is over: let the client see the end (also when this side
  // stopped reading because of a bad frame), and fail any write still
  // blocked on it.
  bc.writer->shutdown();
}

}  // namespace kyt::daemon
