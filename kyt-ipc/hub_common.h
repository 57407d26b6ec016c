#pragma once
// Pieces the hubs and their clients share: the table key of a shell, the
// token comparison, the hubs' socket server and the clients' one-request
// connections.
#include <memory>
#include <string>
#include <string_view>

#include "kyt-ipc/local_server.h"
#include "kyt-ipc/socket_addr.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/envelope.h"
#include "kyt-proto/ipc_error.h"
#include "kyt-proto/ipc_frame.h"

namespace kyt::daemon {

// Equal length and equal bytes, compared in time that does not depend on
// where the first difference lies.
bool hub_token_equal(std::string_view a, std::string_view b);

// The table key of one shell of one owner: "<owner>/<shell_id>".
std::string hub_pair_key(std::string_view owner, std::string_view shell_id);

// Listens on `addr` and runs `serve` for each accepted connection on its own
// detached thread until listening or accepting fails for good (running
// short of descriptors or memory only pauses the loop). Connections past the
// daemon's per-socket bound are closed unserved. Returns that failure.
proto::IpcResult<void> serve_hub_socket(const SocketAddr& addr, ConnServe serve);

// serve_hub_socket on `listener`, already listening on the socket `name`:
// a server that must take connections from a given moment on listens first
// and is served later, on another thread.
proto::IpcResult<void> serve_hub_listener(platform::LocalListener listener, const std::string& name, ConnServe serve);

// The connection server of a hub object: each connection is served by
// `serve_conn` with `hub`, and what ended it is dropped.
template <class Hub>
ConnServe hub_conn_server(std::shared_ptr<Hub> hub,
                          proto::IpcResult<void> (*serve_conn)(platform::LocalStream, std::shared_ptr<Hub>)) {
  return [hub = std::move(hub), serve_conn](platform::LocalStream conn) { (void)serve_conn(std::move(conn), hub); };
}

// serve_hub_socket for a hub object (see hub_conn_server).
template <class Hub>
proto::IpcResult<void> serve_hub(const SocketAddr& addr, std::shared_ptr<Hub> hub,
                                 proto::IpcResult<void> (*serve_conn)(platform::LocalStream, std::shared_ptr<Hub>)) {
  return serve_hub_socket(addr, hub_conn_server(std::move(hub), serve_conn));
}

// Connects to a hub at `addr` (with the hello) and writes one request that
// is not answered; the connection is closed on return. The connect or write
// failure.
proto::IpcResult<void> post_hub_request(const SocketAddr& addr, const proto::Envelope& request);

// Writes `request` on an open, handshaken connection and reads one frame,
// whose payload is read as Reply without looking at its kind. The write or
// read failure, or InvalidData with the decode text.
template <class Reply>
proto::IpcResult<Reply> exchange_on(platform::LocalStream& conn, const proto::Envelope& request) {
  if (auto sent = proto::write_ipc_frame(conn, request); !sent) return std::unexpected(std::move(sent.error()));
  auto frame = proto::read_ipc_frame(conn);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return proto::read_payload<Reply>(frame->payload);
}

// The same on a connection of its own to the hub at `addr` (closed on
// return); also the connect failure.
template <class Reply>
proto::IpcResult<Reply> exchange(const SocketAddr& addr, const proto::Envelope& request) {
  auto conn = addr.connect_ipc();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return exchange_on<Reply>(*conn, request);
}

}  // namespace kyt::daemon
