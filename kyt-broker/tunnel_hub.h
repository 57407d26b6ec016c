#pragma once
// The tunnel hub, "kyt-daemon-tunnel-<hash>.sock": a byte pipe between the
// owner of a shell and the shell program, made of the two ends of one stream
// on the network host's connection to itself. The hub keeps each shell's
// pair of stream ids with the link token it was made with.
//
// Kinds: "tunnel_ensure" (answered "tunnel_ensured"), "tunnel_resolve"
// ("tunnel_result"), "tunnel_send" (no answer), "tunnel_recv"
// ("tunnel_recv_result"), "tunnel_clear" (no answer); any other kind is
// ignored. Sends and receives serve only the stream ids of a stored pair:
// any other id reads as unknown, so no local client can take bytes of a
// stream that is not a tunnel. Nothing is persisted.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kyt-ipc/hub_common.h"
#include "kyt-ipc/socket_addr.h"
#include "kyt-ipc/tunnel_hub_client.h"
#include "kyt-nethost/net_host.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_error.h"
#include "kyt-proto/ipc_hub_records.h"

namespace kyt::daemon {

// The network host as the broker holds it now; null while it runs net-less.
using NetHostSource = std::function<std::shared_ptr<NetHost>()>;

class TunnelHub {
 public:
  // The most bytes one "tunnel_recv" answers: their base64 text and the
  // envelope stay within the 16 MiB frame bound. The rest is kept for the
  // next receive.
  static constexpr std::size_t kMaxRecvBytes = 12 * 1024 * 1024 - 64 * 1024;
  // The window the hub sets on both ends of a new pair, in chunks.
  static constexpr std::uint64_t kStreamWindow = 256;

  explicit TunnelHub(NetHostSource net) : net_(std::move(net)) {}

  // Opens a new pair for owner/shell_id and stores it with `token`,
  // replacing an earlier pair of the key.
  proto::TunnelEnsured ensure(std::string_view owner, std::string_view shell_id, std::string token);
  // The stream id of `end` when the stored token equals `token`.
  std::optional<std::uint64_t> resolve(std::string_view owner, std::string_view shell_id, proto::TunnelEnd end,
                                       std::string_view token);
  // Writes on the stream when it is an end of a stored pair; else drops.
  void send(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish);
  // Takes up to kMaxRecvBytes of what the stream received; finished only
  // once everything the stream received has been handed out. Unknown
  // streams answer no bytes, not finished.
  StreamDrain recv(std::uint64_t stream_id);
  // Forgets the pair of owner/shell_id (its streams stay open).
  void clear(std::string_view owner, std::string_view shell_id);

 private:
  struct Pair {
    std::string token;
    std::uint64_t owner_stream = 0;
    std::uint64_t shell_stream = 0;
  };
  // Bytes drained from a stream but not yet handed out.
  struct Backlog {
    std::string bytes;
    std::size_t offset = 0;  // how much of `bytes` was handed out
    bool finished = false;
  };

  bool is_tunnel_stream(std::uint64_t stream_id);
  void forget_backlogs(const Pair& pair);

  NetHostSource net_;
  std::mutex mutex_;  // the pair table; held for one insert, look-up or removal
  std::map<std::string, Pair, std::less<>> pairs_;
  std::mutex recv_mutex_;  // the backlogs; held across one receive
  std::map<std::uint64_t, Backlog> backlogs_;
};

// Serves one connection: the hello (role brain), then requests until the
// peer goes away, a payload does not decode or a reply cannot be written.
proto::IpcResult<void> serve_tunnel_conn(platform::LocalStream conn, std::shared_ptr<TunnelHub> hub);

// Listens on `addr` and serves each connection on its own detached thread
// until listening or accepting fails for good. Returns that failure.
proto::IpcResult<void> serve_tunnel_hub(const SocketAddr& addr, std::shared_ptr<TunnelHub> hub);

}  // namespace kyt::daemon
