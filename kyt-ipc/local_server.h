#pragma once
// The two loops every local server of the daemon runs, and its table of
// request kinds.
//
// The accept loop lets each client through the server's door (conn_gate.h)
// and serves it on its own detached thread. The connection loop reads the
// client's hello (role brain), then one request after another, each handed
// to the server's handler; servers find the handler of a kind in a table of
// {kind, handler} entries.
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <utility>

#include "kyt-ipc/conn_gate.h"
#include "kyt-platform/local_socket.h"
#include "kyt-platform/platform_error.h"
#include "kyt-proto/envelope.h"
#include "kyt-proto/ipc_error.h"
#include "kyt-proto/ipc_frame.h"

namespace kyt::daemon {

// Serves one accepted connection to its end.
using ConnServe = std::function<void(platform::LocalStream conn)>;

// Accepts clients on `listener` until accepting fails for good, and serves
// each one the gate admits with `serve` on its own detached thread; a client
// past the gate's bound, or whose thread the system refuses, is closed
// unserved. Running short of descriptors or memory is waited out while
// `keep_going` (when given) says so. `keep_going` is asked again after each
// accept: once it says no, that client is closed unserved and the loop
// returns success. Otherwise returns the accept failure.
platform::PlatformResult<void> accept_connections(platform::LocalListener& listener, ConnGate& gate,
                                                  const ConnServe& serve,
                                                  const std::function<bool()>& keep_going = {});

// What a request handler tells the connection loop: read the next request,
// or end the connection.
enum class ConnNext : std::uint8_t { Read, End };

// A handler's answer after a step that may fail: `next` when `done`
// succeeded, else its failure.
inline proto::IpcResult<ConnNext> after(proto::IpcResult<void> done, ConnNext next = ConnNext::Read) {
  if (!done) return std::unexpected(std::move(done.error()));
  return next;
}

// Reads a new connection's hello (role brain) within kHelloDeadline, then
// clears the read deadline. The hello's failure (TimedOut when it did not
// come in time).
proto::IpcResult<void> read_client_hello(platform::LocalStream& conn);

// The connection loop: the hello, then each request handed to `handle`
// (proto::IpcResult<ConnNext>(const proto::Envelope&)) until the peer goes
// away or a frame does not read (success), `handle` answers End (success) or
// fails (its failure). The hello's failure when it is missing or refused.
// `take` (bool(std::string_view body)) is offered each frame's body first:
// a body it takes is done; any other is read as an envelope for `handle`.
template <class Take, class Handle>
proto::IpcResult<void> serve_requests(platform::LocalStream& conn, Take&& take, Handle&& handle) {
  if (auto hello = read_client_hello(conn); !hello) return hello;
  for (;;) {
    auto body = proto::read_frame_body(conn);
    if (!body) return {};
    if (take(std::string_view(*body))) continue;
    auto request = proto::Envelope::deserialize(*body);
    if (!request) return {};
    proto::IpcResult<ConnNext> next = handle(*request);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == ConnNext::End) return {};
  }
}

template <class Handle>
proto::IpcResult<void> serve_requests(platform::LocalStream& conn, Handle&& handle) {
  return serve_requests(conn, [](std::string_view) { return false; }, std::forward<Handle>(handle));
}

// One entry of a server's table: a request kind and its handler.
template <class Handler>
struct KindRoute {
  std::string_view kind;
  Handler handle;
};

// The handler of `kind` in `table` (a range of KindRoute), or null.
template <class Table>
auto route_of(const Table& table, std::string_view kind) -> decltype(&std::begin(table)->handle) {
  for (const auto& route : table) {
    if (route.kind == kind) return &route.handle;
  }
  return nullptr;
}

// A local server's handler of one request on `conn` for `server`.
template <class Server>
using RequestHandler = proto::IpcResult<ConnNext> (*)(platform::LocalStream& conn, Server& server,
                                                      const proto::Envelope& request);
template <class Server>
using ServerRoute = KindRoute<RequestHandler<Server>>;

// An operation on a request's record.
template <class Server, class Req>
using RecordOp = proto::IpcResult<ConnNext> (*)(platform::LocalStream& conn, Server& server, Req request);

// The handler of an operation on a typed request: the payload read as Req
// and handed to Op, or the connection ended with InvalidData carrying the
// decode text (nothing answered).
template <class Server, class Req, RecordOp<Server, Req> Op>
proto::IpcResult<ConnNext> with_record(platform::LocalStream& conn, Server& server, const proto::Envelope& request) {
  auto record = proto::read_payload<Req>(request.payload);
  if (!record) return std::unexpected(std::move(record.error()));
  return Op(conn, server, std::move(*record));
}

// The connection loop of a server whose requests are answered on the
// connection itself: each request goes to its handler in `table` (a range
// of ServerRoute<Server>); a kind the table lacks is skipped and the
// connection stays open. Returns what serve_requests returns.
template <class Server, class Table>
proto::IpcResult<void> serve_routes(platform::LocalStream& conn, Server& server, const Table& table) {
  return serve_requests(conn, [&](const proto::Envelope& request) -> proto::IpcResult<ConnNext> {
    const auto* handle = route_of(table, request.kind);
    if (handle == nullptr) return ConnNext::Read;
    return (*handle)(conn, server, request);
  });
}

}  // namespace kyt::daemon
