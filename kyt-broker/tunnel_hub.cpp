/*
 * Keeps one pair of loopback streams for an owner and shell id, and carries bytes between local
 * clients and those streams. A client makes a pair with a token, turns an end into a stream id by
 * showing that token, then sends and receives by the id. Received bytes wait in a backlog per
 * stream until replies have carried them off. The pair table and the backlogs have a mutex each;
 * where both are needed at once, recv_mutex_ is taken first.
 */
#include "kyt-broker/tunnel_hub.h"

#include <algorithm>

#include "kyt-codec/base64.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::daemon {

using proto::IpcError;
using proto::IpcResult;

proto::TunnelEnsured TunnelHub::ensure(std::string_view owner, std::string_view shell_id, std::string token) {
  const std::shared_ptr<NetHost> net = net_ ? net_() : nullptr;
  if (!net) return {std::nullopt, "net disabled"};
  auto pair = net->open_loopback_pair();
  if (!pair) return {std::nullopt, pair.error().message};
  // Both ends hold back their readers rather than drop bytes nobody drained.
  net->set_stream_window(pair->near_stream, kStreamWindow);
  net->set_stream_window(pair->far_stream, kStreamWindow);
  std::optional<Pair> replaced;
  {
    std::lock_guard lock(mutex_);
    std::string key = hub_pair_key(owner, shell_id);
    if (auto it = pairs_.find(key); it != pairs_.end()) replaced = std::move(it->second);
    // Ensuring an existing pair again puts new streams and the new token in its place; the old ids
    // then no longer count as tunnel streams.
    pairs_.insert_or_assign(std::move(key), Pair{std::move(token), pair->near_stream, pair->far_stream});
  }
  // Done with mutex_ released, because recv locks recv_mutex_ and then mutex_; nesting them the
  // other way could deadlock. The table changes first, so a later recv of an old id is turned away
  // and cannot start a new backlog.
  if (replaced) forget_backlogs(*replaced);
  return {proto::TunnelStreams{pair->near_stream, pair->far_stream}, std::nullopt};
}

std::optional<std::uint64_t> TunnelHub::resolve(std::string_view owner, std::string_view shell_id,
                                                proto::TunnelEnd end, std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = pairs_.find(hub_pair_key(owner, shell_id));
  // An unknown pair and a wrong token give the same answer.
  if (it == pairs_.end() || !hub_token_equal(it->second.token, token)) return std::nullopt;
  return end == proto::TunnelEnd::Owner ? it->second.owner_stream : it->second.shell_stream;
}

bool TunnelHub::is_tunnel_stream(std::uint64_t stream_id) {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(pairs_, [&](const auto& entry) {
    return entry.second.owner_stream == stream_id || entry.second.shell_stream == stream_id;
  });
}

void TunnelHub::send(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) {
  // An id that belongs to no pair is dropped without an error, so the host's other streams cannot
  // be reached through the hub.
  if (!is_tunnel_stream(stream_id)) return;
  const std::shared_ptr<NetHost> net = net_ ? net_() : nullptr;
  if (!net) return;
  (void)net->send_on_stream(stream_id, bytes, finish);
}

StreamDrain TunnelHub::recv(std::uint64_t stream_id) {
  // Held from the drain to the cut, so two readers of one stream cannot mix up its bytes.
  std::lock_guard lock(recv_mutex_);
  if (!is_tunnel_stream(stream_id)) return {};
  const std::shared_ptr<NetHost> net = net_ ? net_() : nullptr;
  if (!net) return {};
  Backlog& backlog = backlogs_[stream_id];
  // Drain the host only while less than a reply's worth is kept, so the
  // backlog stays bounded by one reply plus one window.
  if (backlog.bytes.size() - backlog.offset < kMaxRecvBytes) {
    if (auto drained = net->drain_stream(stream_id)) {
      backlog.bytes.erase(0, backlog.offset);
      backlog.offset = 0;
      backlog.bytes += drained->bytes;
      backlog.finished = drained->finished;
    }
  }
  // If one drain brings two and a half replies' worth, this call and the next hand out a full
  // reply each, and a third gets to the rest. Handed-out bytes stay in place behind `offset` until
  // the next drain erases them.
  const std::size_t n = std::min(backlog.bytes.size() - backlog.offset, kMaxRecvBytes);
  StreamDrain out;
  out.bytes = backlog.bytes.substr(backlog.offset, n);
  backlog.offset += n;
  if (backlog.offset == backlog.bytes.size()) {
    // The end is reported just with the last kept bytes, so a reader does not stop while some
    // remain. The erase leaves `backlog` dangling and so comes last.
    out.finished = backlog.finished;
    backlogs_.erase(stream_id);
  }
  return out;
}

void TunnelHub::clear(std::string_view owner, std::string_view shell_id) {
  std::optional<Pair> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = pairs_.find(hub_pair_key(owner, shell_id));
    if (it == pairs_.end()) return;
    removed = std::move(it->second);
    pairs_.erase(it);
  }
  // After the table change and outside mutex_, for the same reasons as in ensure.
  forget_backlogs(*removed);
}

void TunnelHub::forget_backlogs(const Pair& pair) {
  std::lock_guard lock(recv_mutex_);
  backlogs_.erase(pair.owner_stream);
  backlogs_.erase(pair.shell_stream);
}

namespace {

IpcResult<ConnNext> reply(platform::LocalStream& conn, std::string_view kind, const auto& record) {
  return after(proto::write_ipc_frame(conn, proto::record_envelope(std::string(kind), record)));
}

IpcResult<ConnNext> ensure_pair(platform::LocalStream& conn, TunnelHub& hub, proto::TunnelEnsureReq req) {
  return reply(conn, proto::kind::tunnel_ensured, hub.ensure(req.owner, req.shell_id, std::move(req.token)));
}

IpcResult<ConnNext> resolve_end(platform::LocalStream& conn, TunnelHub& hub, proto::TunnelResolveReq req) {
  return reply(conn, proto::kind::tunnel_result,
               proto::TunnelResult{hub.resolve(req.owner, req.shell_id, req.end, req.token)});
}

// Writes nothing back, even when the stream is unknown, so a client must not wait for an answer.
IpcResult<ConnNext> send_bytes(platform::LocalStream& /*conn*/, TunnelHub& hub, proto::TunnelSendReq req) {
  auto bytes = proto::base64_decode(req.data_b64);
  if (!bytes) return std::unexpected(IpcError::invalid_data("tunnel_send data_b64 is not base64"));
  hub.send(req.stream_id, *bytes, req.finish);
  return ConnNext::Read;
}

IpcResult<ConnNext> recv_bytes(platform::LocalStream& conn, TunnelHub& hub, proto::TunnelRecvReq req) {
  const StreamDrain got = hub.recv(req.stream_id);
  return reply(conn, proto::kind::tunnel_recv_result,
               proto::TunnelRecvResult{proto::base64_encode(std::string_view(got.bytes)), got.finished});
}

IpcResult<ConnNext> clear_pair(platform::LocalStream& /*conn*/, TunnelHub& hub, proto::TunnelClearReq req) {
  hub.clear(req.owner, req.shell_id);
  return ConnNext::Read;
}

// A new request needs a row here that ties its kind to its record type and handler.
const ServerRoute<TunnelHub> kTunnelRoutes[] = {
    {proto::kind::tunnel_ensure, with_record<TunnelHub, proto::TunnelEnsureReq, ensure_pair>},
    {proto::kind::tunnel_resolve, with_record<TunnelHub, proto::TunnelResolveReq, resolve_end>},
    {proto::kind::tunnel_send, with_record<TunnelHub, proto::TunnelSendReq, send_bytes>},
    {proto::kind::tunnel_recv, with_record<TunnelHub, proto::TunnelRecvReq, recv_bytes>},
    {proto::kind::tunnel_clear, with_record<TunnelHub, proto::TunnelClearReq, clear_pair>},
};

}  // namespace

IpcResult<void> serve_tunnel_conn(platform::LocalStream conn, std::shared_ptr<TunnelHub> hub) {
  // The routes get the hub by reference; the shared pointer held here keeps it alive until the
  // connection is done.
  return serve_routes(conn, *hub, kTunnelRoutes);
}

IpcResult<void> serve_tunnel_hub(const SocketAddr& addr, std::shared_ptr<TunnelHub> hub) {
  return serve_hub(addr, std::move(hub), serve_tunnel_conn);
}

}  // namespace kyt::daemon
