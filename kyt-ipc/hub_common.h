#pragma once
// Pieces the drive and tunnel hubs share: the table key of a shell, the
// token comparison and the hubs' socket server.
#include <memory>
#include <string>
#include <string_view>

#include "kyt-ipc/local_server.h"
#include "kyt-ipc/socket_addr.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/envelope.h"
#include "kyt-proto/ipc_error.h"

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

// serve_hub_socket for a hub object: each connection is served by
// `serve_conn` with `hub`, and what ended it is dropped.
template <class Hub>
proto::IpcResult<void> serve_hub(const SocketAddr& addr, std::shared_ptr<Hub> hub,
                                 proto::IpcResult<void> (*serve_conn)(platform::LocalStream, std::shared_ptr<Hub>)) {
  return serve_hub_socket(addr,
                          [hub, serve_conn](platform::LocalStream conn) { (void)serve_conn(std::move(conn), hub); });
}

// Connects to a hub at `addr` (with the hello) and writes one request; the
// open connection, or the connect or write failure.
proto::IpcResult<platform::LocalStream> send_hub_request(const SocketAddr& addr, const proto::Envelope& request);

}  // namespace kyt::daemon
