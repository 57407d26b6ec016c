#include "kyt-broker/tunnel_hub.h"

#include <algorithm>
#include <chrono>

#include "kyt-codec/base64.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::daemon {

namespace {

using proto::Envelope;
using proto::IpcError;
using proto::IpcResult;

}  // namespace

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
    pairs_.insert_or_assign(std::move(key), Pair{std::move(token), pair->near_stream, pair->far_stream});
  }
  if (replaced) forget_backlogs(*replaced);
  return {proto::TunnelStreams{pair->near_stream, pair->far_stream}, std::nullopt};
}

std::optional<std::uint64_t> TunnelHub::resolve(std::string_view owner, std::string_view shell_id,
                                                proto::TunnelEnd end, std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = pairs_.find(hub_pair_key(owner, shell_id));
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
  if (!is_tunnel_stream(stream_id)) return;
  const std::shared_ptr<NetHost> net = net_ ? net_() : nullptr;
  if (!net) return;
  (void)net->send_on_stream(stream_id, bytes, finish);
}

StreamDrain TunnelHub::recv(std::uint64_t stream_id) {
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
  const std::size_t n = std::min(backlog.bytes.size() - backlog.offset, kMaxRecvBytes);
  StreamDrain out;
  out.bytes = backlog.bytes.substr(backlog.offset, n);
  backlog.offset += n;
  if (backlog.offset == backlog.bytes.size()) {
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
  forget_backlogs(*removed);
}

void TunnelHub::forget_backlogs(const Pair& pair) {
  std::lock_guard lock(recv_mutex_);
  backlogs_.erase(pair.owner_stream);
  backlogs_.erase(pair.shell_stream);
}

namespace {

IpcResult<void> reply(platform::LocalStream& conn, std::string_view kind, const auto& record) {
  return proto::write_ipc_frame(conn, proto::record_envelope(std::string(kind), record));
}

}  // namespace

IpcResult<void> serve_tunnel_conn(platform::LocalStream conn, std::shared_ptr<TunnelHub> hub) {
  auto hello = proto::read_hello(conn, proto::Role::Brain, std::chrono::steady_clock::now() + proto::kHelloDeadline);
  if (!hello) return std::unexpected(std::move(hello.error()));
  conn.set_read_deadline(std::nullopt);
  for (;;) {
    auto request = proto::read_ipc_frame(conn);
    if (!request) return {};
    const std::string& kind = request->kind;
    if (kind == proto::kind::tunnel_ensure) {
      auto req = proto::read_payload<proto::TunnelEnsureReq>(request->payload);
      if (!req) return std::unexpected(std::move(req.error()));
      const proto::TunnelEnsured ensured = hub->ensure(req->owner, req->shell_id, std::move(req->token));
      if (auto sent = reply(conn, proto::kind::tunnel_ensured, ensured); !sent) return sent;
    } else if (kind == proto::kind::tunnel_resolve) {
      auto req = proto::read_payload<proto::TunnelResolveReq>(request->payload);
      if (!req) return std::unexpected(std::move(req.error()));
      const proto::TunnelResult result{hub->resolve(req->owner, req->shell_id, req->end, req->token)};
      if (auto sent = reply(conn, proto::kind::tunnel_result, result); !sent) return sent;
    } else if (kind == proto::kind::tunnel_send) {
      auto req = proto::read_payload<proto::TunnelSendReq>(request->payload);
      if (!req) return std::unexpected(std::move(req.error()));
      auto bytes = proto::base64_decode(req->data_b64);
      if (!bytes) return std::unexpected(IpcError::invalid_data("tunnel_send data_b64 is not base64"));
      hub->send(req->stream_id, *bytes, req->finish);
    } else if (kind == proto::kind::tunnel_recv) {
      auto req = proto::read_payload<proto::TunnelRecvReq>(request->payload);
      if (!req) return std::unexpected(std::move(req.error()));
      const StreamDrain got = hub->recv(req->stream_id);
      const proto::TunnelRecvResult result{proto::base64_encode(std::string_view(got.bytes)), got.finished};
      if (auto sent = reply(conn, proto::kind::tunnel_recv_result, result); !sent) return sent;
    } else if (kind == proto::kind::tunnel_clear) {
      auto req = proto::read_payload<proto::TunnelClearReq>(request->payload);
      if (!req) return std::unexpected(std::move(req.error()));
      hub->clear(req->owner, req->shell_id);
    }
  }
}

IpcResult<void> serve_tunnel_hub(const SocketAddr& addr, std::shared_ptr<TunnelHub> hub) {
  return serve_hub_socket(addr, [hub](platform::LocalStream conn) { (void)serve_tunnel_conn(std::move(conn), hub); });
}

}  // namespace kyt::daemon
