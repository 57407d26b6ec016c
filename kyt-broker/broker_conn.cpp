// The broker's accept loop and the per-connection loop: the hello, then one
// request after another, each answered on the connection's writer; then the
// clean-up of what the connection subscribed to.
#include <fmt/format.h>
#include <poll.h>

#include <system_error>

#include "kyt-broker/broker_endpoint_ops.h"
#include "kyt-broker/broker_net_ops.h"
#include "kyt-broker/broker_ops.h"
#include "kyt-broker/broker_pair_ops.h"
#include "kyt-codec/base64.h"
#include "kyt-ipc/local_server.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/net_stream_frame.h"

namespace kyt::daemon {
namespace {

using proto::Envelope;

// The send buffer of each client's socket: a stream's events for a client
// that keeps up are written by the thread that has them, without waiting
// for the client to read each one.
constexpr int kIpcSendBuffer = 4 << 20;

using BrokerHandler = void (*)(BrokerState& state, BrokerConn& conn, const Envelope& request);

// Whether the client closed its end of the connection (its requests not
// yet read may still wait in the socket).
bool peer_hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The handler of an operation on a typed request (see with_request).
template <class Req, void (*Op)(BrokerState&, BrokerConn&, const Req&)>
void on_request(BrokerState& state, BrokerConn& conn, const Envelope& request) {
  with_request<Req>(*conn.writer, request, [&](const Req& req) { Op(state, conn, req); });
}

// The broker's own operations by kind; the network and pairing operations
// have their table in broker_net_ops.
const KindRoute<BrokerHandler> kBrokerRoutes[] = {
    {proto::kind::sessions, [](BrokerState& state, BrokerConn& conn, const Envelope&) { op_sessions(state, conn); }},
    {proto::kind::broker_image, [](BrokerState&, BrokerConn& conn, const Envelope&) { op_broker_image(conn); }},
    {proto::kind::stall_evicts, [](BrokerState&, BrokerConn& conn, const Envelope&) { op_stall_evicts(conn); }},
    {proto::kind::brain_restart,
     [](BrokerState& state, BrokerConn& conn, const Envelope&) { op_brain_restart(state, conn); }},
    {proto::kind::subscribe, on_request<proto::SubscribeReq, op_subscribe>},
    {proto::kind::unsubscribe, on_request<proto::UnsubscribeReq, op_unsubscribe>},
    {proto::kind::spawn, on_request<proto::SpawnReq, op_spawn>},
    {proto::kind::kill, on_request<proto::KillReq, op_kill>},
    {proto::kind::resize, on_request<proto::ResizeReq, op_resize>},
    {proto::kind::input, on_request<proto::InputReq, op_input>},
    {proto::kind::input_progress, on_request<proto::InputProgressReq, op_input_progress>},
    {proto::kind::endpoint_input, on_request<proto::EndpointInputReq, op_endpoint_input>},
    {proto::kind::adapter_apply, on_request<proto::AdapterApplyReq, op_adapter_apply>},
};

// Performs one request of this connection.
void dispatch_one(BrokerState& state, BrokerConn& conn, NetOpContext& net_ctx, const Envelope& request) {
  if (const BrokerHandler* handle = route_of(kBrokerRoutes, request.kind)) return (*handle)(state, conn, request);
  if (dispatch_net_op(request, net_ctx)) return;
  send_error_event(*conn.writer, fmt::format("unknown command kind {}", request.kind));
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
  (void)conn.set_send_buffer(kIpcSendBuffer);
  auto write_half = conn.try_clone();
  if (!write_half) return;
  BrokerConn bc;
  bc.writer = std::make_shared<ConnWriter>(std::move(*write_half));
  // The streams this connection opens: their sending half ends with the
  // connection (see release_net_subscriptions).
  std::vector<std::uint64_t> opened_streams;
  std::vector<std::uint64_t> failed_sends;
  std::vector<std::uint64_t> held_streams;
  NetOpContext net_ctx{state->net_host(), *state->ledger, bc.writer,           bc.net_streams,
                       bc.presence,        *state->meets,  state->next_session_id, state->pairing.get(),
                       &opened_streams,    &failed_sends};
  net_ctx.held_streams = &held_streams;
  const int client_fd = conn.fd();
  net_ctx.client_here = [client_fd] { return !peer_hung_up(client_fd); };

  // A stream piece, the bulk of a transfer, is decoded straight from its
  // frame body; every other request, and a piece whose data does not decode
  // as it stands (an escape, or bad base64, answered there), through its
  // envelope.
  const auto take_stream_send = [&](std::string_view body) {
    auto send = proto::read_net_stream_send_view(body);
    if (!send) return false;
    auto bytes = proto::base64_decode(send->data_b64);
    if (!bytes) return false;
    net_ctx.host = state->net_host();
    perform_net_stream_send(net_ctx, {send->stream_id, {}, send->op_id, send->minter, send->finish}, std::move(*bytes));
    return true;
  };
  auto served = serve_requests(conn, take_stream_send, [&](const Envelope& request) {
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
