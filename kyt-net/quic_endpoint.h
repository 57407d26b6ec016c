#pragma once
// A QUIC endpoint named by an Ed25519 node key: UDP sockets, one event-loop
// thread that drives every connection and timer, and the connection and
// stream handles other threads use. Calls from other threads post their
// request to the loop and wait with a deadline; the loop never waits on them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-net/address_lookup.h"
#include "kyt-net/tls_rawpk.h"
#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-proto/node_key.h"

namespace kyt::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// QUIC settings of an endpoint. Everything else keeps the QUIC library's
// defaults.
struct TransportConfig {
  std::chrono::milliseconds idle_timeout{60'000};  // 0: none
  std::chrono::milliseconds keep_alive{15'000};    // 0: none
  // A first round-trip guess near a local network's, so a handshake is not
  // paced as if the peer were far away.
  std::chrono::milliseconds initial_rtt{10};
  std::size_t max_connections = 4096;
  // Incoming connections the application has not admitted yet (handshaking,
  // waiting to be accepted, or accepted and still proving membership) are
  // unproven. Beyond `retry_threshold` of them a new client must first prove
  // its address with a Retry round trip; beyond `max_unproven_per_addr`
  // from one IP address, new clients from it are turned away; beyond
  // `max_unproven` in all, the oldest unproven connection is closed to make
  // room.
  std::size_t retry_threshold = 64;
  std::size_t max_unproven = 256;
  std::size_t max_unproven_per_addr = 32;
  // An unproven connection still unadmitted this long after its first
  // packet is closed (0: never).
  std::chrono::milliseconds unproven_deadline{8'000};
  // Stateless resets (the answer to a packet for a connection this node
  // does not know) sent at most this many per window: packets under made-up
  // ids, or with a forged source address, draw no more.
  std::size_t max_resets_per_window = 64;
  std::chrono::milliseconds reset_window{1'000};
  // Keep the failures of incoming handshakes for take_failed_handshake
  // (the meet endpoint reports them; the node endpoint does not).
  bool report_failed_handshakes = false;
  ClientIdentity client_identity = ClientIdentity::RawKey;  // tests only
};

// The settings of every endpoint the system binds: idle 60 s, keep-alive 15 s.
TransportConfig quic_transport_config();

// The reason of a connection the peer ended with a stateless reset (it no
// longer knows the connection: it restarted, or lost it).
inline constexpr std::string_view kStatelessResetReason = "stateless reset";

// The reason of the close a node sends on each of its connections when its
// daemon stops: the peer knows at once that the node is down.
inline constexpr std::string_view kNodeStoppingReason = "node stopping";

// The reason of a connection that ended because the peer's host answered
// its packets that nothing listens on the peer's port (its process is
// gone) and the peer sent nothing since.
inline constexpr std::string_view kPeerUnreachableReason = "peer unreachable";

// The reason of a connection that ended because its peer answered nothing
// to a probe this side sent when it had cause to think the peer's process
// gone (the peer's port answered for a connection it does not know, or a
// newer connection from the same node came).
inline constexpr std::string_view kPeerLostReason = "peer lost the connection";

// How a connection ended.
struct CloseInfo {
  bool application = false;  // an application close (else transport or local)
  std::uint64_t code = 0;
  std::string reason;
  bool by_peer = false;
  bool idle = false;  // the idle timer ended it
};

// Why a connect failed: `id_mismatch` when the peer's key was not the id
// dialed.
struct ConnectFailure {
  bool id_mismatch = false;
  std::string text;
};

struct StreamState;
struct ConnState;
struct EndpointCore;

class Stream {
 public:
  Stream(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnState> conn, std::shared_ptr<StreamState> s);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::int64_t id() const;
  // Reads up to `buf.size()` bytes, waiting until some arrive; 0 at the end
  // of the stream; an error when the stream was reset, the connection ended
  // or the deadline passed.
  std::expected<std::size_t, NetError> read(std::span<std::uint8_t> buf, Deadline deadline);
  // Queues all bytes, waiting while the send buffer is full.
  std::expected<void, NetError> write(std::span<const std::uint8_t> bytes, Deadline deadline);
  // The same, taking the bytes over: a piece of at most one queued chunk is
  // queued as it is, without a copy, once the send buffer has room for all
  // of it (nothing is queued when the deadline passes first).
  std::expected<void, NetError> write(std::vector<std::uint8_t>&& bytes, Deadline deadline);
  // Ends the send direction once queued bytes are sent.
  std::expected<void, NetError> finish();
  // Queues all bytes as write does and ends the send direction with them:
  // the end goes out with the last bytes (in the same packet when they fit
  // one), not after them. With no bytes, finish.
  std::expected<void, NetError> write_last(std::span<const std::uint8_t> bytes, Deadline deadline);
  // The same, taking the bytes over as the owning write does.
  std::expected<void, NetError> write_last(std::vector<std::uint8_t>&& bytes, Deadline deadline);

 private:
  // The writes above; with `last` the end is wanted with the last bytes.
  std::expected<void, NetError> queue_copied(std::span<const std::uint8_t> bytes, Deadline deadline, bool last);
  std::expected<void, NetError> queue_owned(std::vector<std::uint8_t>&& bytes, Deadline deadline, bool last);

  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<ConnState> conn_;
  std::shared_ptr<StreamState> s_;
};

class Connection {
 public:
  Connection(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnState> c);
  // Releasing the last handle closes the connection (code 0, no reason).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const proto::KeyBytes& peer_id() const;
  const std::string& alpn() const;
  // The peer's address on the current path.
  proto::SocketAddr remote_addr() const;
  std::expected<std::shared_ptr<Stream>, NetError> open_stream(Deadline deadline);
  // The next stream the peer opened; an error once the connection ended or
  // at the deadline.
  std::expected<std::shared_ptr<Stream>, NetError> accept_stream(Deadline deadline);
  // Closes with an application code and reason (sent to the peer).
  void close(std::uint64_t code, std::string_view reason);
  // How the connection ended, or none while it is open at the deadline.
  std::optional<CloseInfo> wait_closed(Deadline deadline);
  bool is_closed() const;
  // When a packet from the peer was last taken in; none once the connection
  // is closing or closed.
  std::optional<Clock::time_point> last_heard() const;
  // The endpoint's keep-alive interval (0: none).
  std::chrono::milliseconds keep_alive() const;
  // Pings the peer now; unless a packet comes from it within a short grace
  // (three probe timeouts, at least 1.5 s), the connection ends
  // with kPeerLostReason. A live peer answers within a round trip. Nothing
  // for a connection that is not open.
  void probe();
  // Pings the peer and waits for its answer: true once a packet from the
  // peer came after the ping, false once the connection ended or at the
  // deadline. An unanswered ping ends nothing.
  bool answers_ping(Deadline deadline);
  // Takes an incoming connection in for good (its peer proved who it is):
  // it stops counting as unproven and its unproven deadline no longer
  // applies. Nothing for a connection this side dialled.
  void admit();

 private:
  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<ConnState> c_;
};

// A connect in progress. Dropping it before its connection was taken
// cancels it: the handshake is abandoned and the peer told.
class ConnectAttempt {
 public:
  ConnectAttempt(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnState> c);
  ~ConnectAttempt();
  ConnectAttempt(const ConnectAttempt&) = delete;
  ConnectAttempt& operator=(const ConnectAttempt&) = delete;

  // The outcome, or none while still pending at the deadline.
  std::optional<std::expected<std::shared_ptr<Connection>, ConnectFailure>> wait(Deadline deadline);
  void cancel();

 private:
  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<ConnState> c_;
  bool taken_ = false;
};

class Endpoint {
 public:
  // Binds one UDP socket per address (IPv6 sockets IPv6-only) and starts the
  // loop. Fails with the text of the first refused address.
  static std::expected<std::shared_ptr<Endpoint>, NetError> bind(const proto::KeyBytes& secret_key,
                                                                    std::vector<std::string> alpns,
                                                                    const std::vector<proto::SocketAddr>& addrs,
                                                                    TransportConfig config);
  explicit Endpoint(std::shared_ptr<EndpointCore> core);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const proto::KeyBytes& id() const;
  // The bound socket addresses with their actual ports, in bind order.
  std::vector<proto::SocketAddr> bound_addrs() const;
  // Starts a connect to `to`, accepting only a peer whose key is `pinned`.
  std::expected<std::unique_ptr<ConnectAttempt>, ConnectFailure> start_connect(const proto::SocketAddr& to,
                                                                                const proto::KeyBytes& pinned,
                                                                                const std::string& alpn);
  // start_connect and wait; cancelled at the deadline.
  std::expected<std::shared_ptr<Connection>, ConnectFailure> connect(const proto::SocketAddr& to,
                                                                     const proto::KeyBytes& pinned,
                                                                     const std::string& alpn, Deadline deadline);
  // The next authenticated incoming connection; none once the endpoint is
  // closed or at the deadline.
  std::shared_ptr<Connection> accept(Deadline deadline);
  // The text of the oldest incoming handshake that failed and was not taken
  // yet (only with `report_failed_handshakes`; at most 16 are kept).
  std::optional<std::string> take_failed_handshake();
  // Local discovery for this endpoint, when it runs one.
  void set_lookup(std::shared_ptr<AddressLookup> lookup);
  std::shared_ptr<AddressLookup> lookup() const;
  // Connections the endpoint still tracks (open, handshaking or closing).
  std::size_t connection_count() const;
  // Incoming connections not admitted yet (see TransportConfig).
  std::size_t unproven_count() const;
  // Shrinks the endpoint's tables (connection ids, connections, the accept
  // queue) to what they hold now, after a burst of connections grew them;
  // the bytes of slots in tables of the endpoint's own, for a test.
  std::size_t compact();
  // Closes every connection and stops the loop; later calls fail.
  void close();
  // The same, each connection's close carrying `reason` to its peer.
  void close(std::string_view reason);
  bool closed() const;

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace kyt::net
