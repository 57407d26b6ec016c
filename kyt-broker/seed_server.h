#pragma once
// The seed socket server, "kyt-daemon-seed-<hash>.sock". It answers the
// daemon's liveness ping ("ping" -> "pong"), its stop switch ("stop" ->
// "stopping", then the server stops) and the seed map ("seed_put" and
// "seed_take" -> "seed_result").
//
// Every connection starts with the hello (role brain) and is then served on
// its own detached thread, one request after another. An unknown kind is
// ignored and the connection stays open; a payload that does not read, a bad
// frame or a failed write ends the connection without a word. Requests log
// nothing; the server's door (conn_gate.h) bounds the connections served at
// once and logs a run of refusals once.
//
// The daemon's main thread runs the accept loop last, after every other
// service has started; when the loop returns after "stop" the daemon shuts
// down.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "kyt-broker/seed_map.h"
#include "kyt-ipc/conn_gate.h"
#include "kyt-ipc/socket_addr.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

// The server's stop switch, shared by the accept loop and every connection
// thread. It goes from clear to set once and is never cleared.
class SeedStopSwitch {
 public:
  SeedStopSwitch(SocketAddr addr, std::function<void()> on_stop, std::filesystem::path listening_at = {})
      : addr_(std::move(addr)), on_stop_(std::move(on_stop)), listening_at_(std::move(listening_at)) {}

  // The first time only: calls the daemon's on_stop, then sets the flag and
  // returns true; later calls return false at once. The flag is set only
  // once on_stop has returned, so the accept loop serves on until then and
  // the server never ends before its stop work is done.
  bool set();
  // Opens a connection to the server's own socket and closes it at once, so
  // that an accept loop blocked waiting for a client wakes and sees the flag.
  // When no connection can be made (its socket file is gone), the listener
  // at `listening_at` is shut down instead, which ends the loop's wait too.
  void wake_accept_loop() const;
  bool is_set() const { return flag_.load(); }

 private:
  SocketAddr addr_;
  std::function<void()> on_stop_;
  std::filesystem::path listening_at_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> flag_{false};
};

class SeedServer {
 public:
  // Listens on `addr`. `on_stop`, when given, is called once, on the thread
  // that handles the first "stop" (after its "stopping" was written) or that
  // calls request_stop(); the server serves on until it returns. The server,
  // or the listen error (PermissionDenied while another daemon serves the
  // name).
  static proto::IpcResult<std::unique_ptr<SeedServer>> bind(SocketAddr addr, SeedMapPtr map,
                                                            std::function<void()> on_stop = {});

  // Runs the accept loop on the calling thread: each accepted connection is
  // served on its own detached thread, until a connection is accepted while
  // the stop flag is set; that connection and the listener are then closed.
  // Running short of descriptors or memory is waited out; a connection past
  // the gate's bound or without a thread is closed unserved. Success after a
  // stop (also when the stop had to shut the listener down); the accept
  // error when the listening socket fails. Call once.
  proto::IpcResult<void> serve();

  // Stops the server as a "stop" request does, without a client: sets the
  // flag and wakes the accept loop. True the first time the flag is set.
  bool request_stop();
  bool stop_requested() const { return stop_->is_set(); }

  // The bound on concurrent connections (see conn_gate.h).
  ConnGate& gate() { return *gate_; }

 private:
  SeedServer(platform::LocalListener listener, SeedMapPtr map, std::shared_ptr<SeedStopSwitch> stop,
             std::shared_ptr<ConnGate> gate)
      : listener_(std::move(listener)), map_(std::move(map)), stop_(std::move(stop)), gate_(std::move(gate)) {}

  std::optional<platform::LocalListener> listener_;
  SeedMapPtr map_;
  std::shared_ptr<SeedStopSwitch> stop_;
  std::shared_ptr<ConnGate> gate_;
};

// Listens on `addr` and runs the accept loop until the server stops
// (SeedServer::bind, then serve). Success after a "stop"; the listen or
// accept error otherwise.
proto::IpcResult<void> serve_seed_map(const SocketAddr& addr, SeedMapPtr map, std::function<void()> on_stop = {});

// Serves one accepted connection to its end: the hello, then requests until
// the client closes, a read, decode or write fails, or "stop" was handled.
// Reports nothing.
void serve_seed_conn(platform::LocalStream conn, SeedMapPtr map, std::shared_ptr<SeedStopSwitch> stop);

}  // namespace kyt::daemon
