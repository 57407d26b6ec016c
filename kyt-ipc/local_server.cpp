#include "kyt-ipc/local_server.h"

#include <chrono>
#include <memory>

#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_session_records.h"

namespace kyt::daemon {

platform::PlatformResult<void> accept_connections(platform::LocalListener& listener, ConnGate& gate,
                                                  const ConnServe& serve, const std::function<bool()>& keep_going) {
  for (;;) {
    auto conn = listener.accept_retrying(keep_going);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // A client accepted once the server is to stop (usually the stopper's
    // own wake-up) is closed unserved.
    if (keep_going && !keep_going()) return {};
    // Past the bound, or when the system refuses the thread, the connection
    // is closed unserved: the client sees it close, after one error frame
    // saying why when it met the bound (the frame fits an empty socket
    // buffer, so writing it never waits).
    auto ticket = gate.admit(*conn);
    if (!ticket) {
      (void)proto::write_ipc_frame(*conn, proto::record_envelope("error", proto::ErrorEvent{gate.refusal_text()}));
      continue;
    }
    (void)gate.start_thread([ticket, c = std::make_shared<platform::LocalStream>(std::move(*conn)), serve] {
      serve(std::move(*c));
    });
  }
}

proto::IpcResult<void> read_client_hello(platform::LocalStream& conn) {
  // A client that never says hello must not hold its thread for ever.
  auto hello = proto::read_hello(conn, proto::Role::Brain, std::chrono::steady_clock::now() + proto::kHelloDeadline);
  if (!hello) return std::unexpected(std::move(hello.error()));
  conn.set_read_deadline(std::nullopt);
  return {};
}

}  // namespace kyt::daemon
