#pragma once
// The event loop's state behind the endpoint, connection and stream handles.
// Everything here, ngtcp2's connections included, is used under
// EndpointCore::mu, but for what stream handles share with the loop (the
// send queues and received bytes), which is under its connection's `io`
// lock; socket I/O and timers belong to the loop thread alone.
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kyt-net/quic_endpoint.h"
#include "kyt-net/sock_addr.h"
#include "kyt-net/tls_rawpk.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::net {

// Bytes a writer may queue on one stream beyond what the peer acknowledged.
inline constexpr std::uint64_t STREAM_SEND_BUFFER = 1 << 20;
// The largest chunk one write queues on a stream.
inline constexpr std::size_t STREAM_SEND_CHUNK = 64 * 1024;
// Receive windows: per stream and per connection.
inline constexpr std::uint64_t STREAM_WINDOW = 1 << 20;
inline constexpr std::uint64_t CONN_WINDOW = 4 << 20;
inline constexpr std::size_t CID_LEN = 18;
inline constexpr std::size_t MAX_UDP_PAYLOAD = 1452;
// Packets of one connection handed to the kernel in one send (UDP
// segmentation offload): the kernel cuts the batch into datagrams.
inline constexpr std::size_t GSO_MAX_SEGMENTS = 40;

std::uint64_t now_ns();

// A stream's received bytes in order, in one block: packets are appended
// as they arrive and the reader takes from the front, so a packet costs a
// copy but no allocation of its own. The unread tail moves to the front
// only when the block would otherwise grow; a large block is let go once
// its reader has emptied it.
class RecvBlock {
 public:
  bool empty() const { return pos_ == bytes_.size(); }
  // Bytes not read yet.
  std::size_t size() const { return bytes_.size() - pos_; }
  void append(const std::uint8_t* data, std::size_t len);
  // Moves up to `n` bytes to `out`; returns the count moved.
  std::size_t take(std::uint8_t* out, std::size_t n);
  // Drops every byte and the block's room.
  void clear();
  // Exchanges the two blocks' bytes and room.
  void swap(RecvBlock& other) noexcept {
    bytes_.swap(other.bytes_);
    std::swap(pos_, other.pos_);
  }

 private:
  std::vector<std::uint8_t> bytes_;  // [pos_, size) unread
  std::size_t pos_ = 0;
};

struct StreamState {
  std::int64_t id = -1;
  // Wake this stream's reader and its writer (with its connection's `io`
  // lock), each on its own condition: an acknowledgement wakes only a
  // writer waiting for room, arriving data only the reader. The loop
  // notifies them only after a pass that changed the stream.
  std::condition_variable readable, writable;
  // The loop's own (EndpointCore::mu).
  std::uint8_t wake_pending = 0;  // WAKE_READER | WAKE_WRITER; queued on its connection's `woken` list while set
  std::uint64_t send_next = 0;    // next offset to hand to ngtcp2
  bool fin_sent = false;
  bool blocked = false;  // flow control said no during this write pass
  // Shared with the handles, under the connection's `io` lock; the loop
  // writes the flags set by the peer (fin_received, reset, stopped,
  // closed, acked) in its ngtcp2 callbacks.
  RecvBlock recv;  // received, not yet moved to `taken`
  std::uint64_t credit_to_give = 0;  // bytes read, not yet returned as credit
  bool fin_received = false;
  bool reset = false;
  std::uint64_t reset_code = 0;
  // Send side: queued chunks that never move once queued (ngtcp2 keeps
  // pointers into them until they are acknowledged, and reads them without
  // the `io` lock: a writer only appends, and only acknowledgements, taken
  // in on the loop, drop chunks).
  std::deque<std::vector<std::uint8_t>> send;
  std::uint64_t send_base = 0;   // stream offset of send.front()
  std::uint64_t send_end = 0;    // total bytes queued
  std::uint64_t acked = 0;       // contiguous bytes acknowledged
  bool fin_wanted = false;
  bool stopped = false;  // the peer asked us to stop sending
  bool closed = false;   // ngtcp2 closed the stream
  bool read_abandoned = false;  // the reader went away; data is discarded
  // The reader's own (one reader at a time, under read_mu): received bytes
  // it moved out of `recv` whole under `io` and copies out without it, so
  // the loop's appends never wait for a reader's copy.
  std::mutex read_mu;
  RecvBlock taken;
};

enum class Phase { Handshaking, Open, Closing, Draining, Gone };

struct ConnState {
  EndpointCore* core = nullptr;
  QuicTlsLink link;
  std::unique_ptr<TlsSession> tls;
  ngtcp2_conn* conn = nullptr;
  bool client = false;
  std::string alpn;          // wanted (client) or chosen
  std::size_t sock = 0;      // index of the socket it uses
  proto::SocketAddr local, remote;
  Phase phase = Phase::Handshaking;
  bool ready = false;        // authenticated and confirmed
  bool delivered = false;    // handed to the application
  bool dirty = true;         // needs a write pass
  int handles = 0;           // Connection handles alive
  bool counted = false;      // counts as a handshake in flight
  bool unproven = false;     // incoming, not admitted yet: counts against the unproven limits
  std::uint64_t born = 0;    // ns: when the first packet was taken in
  std::string from_ip;       // the client's IP address bytes (incoming only)
  std::vector<std::string> extra_cids;  // routing keys ngtcp2 does not list
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  // A close asked for by the application or the endpoint.
  bool close_wanted = false;
  bool close_transport = false;  // a transport error code, not an application one
  std::uint64_t close_code = 0;
  std::string close_reason;
  std::optional<CloseInfo> closed;
  std::optional<ConnectFailure> failure;
  std::vector<std::uint8_t> close_pkt;
  std::uint64_t close_until = 0;  // ns: drop after
  std::uint64_t close_resend_at = 0;
  std::uint64_t last_rx = 0;  // ns: the last packet taken in from the peer
  // ns: when the peer's host said (ICMP port unreachable) that nothing
  // listens on the peer's port any more, with nothing heard from the peer
  // since; 0: not said. Its process is gone: the connection ends once
  // unreachable_grace passed without a packet from it.
  std::uint64_t unreachable_at = 0;
  // ns: when this side asked the peer for a sign of life out of turn (a
  // ping), with nothing heard from it since; 0: not asked. The connection
  // ends as one its peer lost unless a packet comes from the peer within
  // probe_grace.
  std::uint64_t probe_at = 0;
  bool ping_wanted = false;  // the next write pass sends a ping
  // Wakes the connection's waiters (connect, stream open and accept, close)
  // with EndpointCore::mu; the loop notifies it after a pass that changed
  // the connection, and `woken` streams after one that changed them, so a
  // pass wakes only the threads its changes concern.
  std::condition_variable cv;
  bool wake_conn = false;
  Phase seen_phase = Phase::Handshaking;  // the phase its waiters last saw
  std::vector<std::shared_ptr<StreamState>> woken;
  // The credit a write pass returns, collected under `io` and handed to
  // ngtcp2 once it is let go (kept for its room).
  struct CreditReturn {
    std::int64_t id;
    std::uint64_t credit;
    bool shut_read;  // the reader went away: the peer is asked to stop sending
  };
  std::vector<CreditReturn> credit_returns;
  // What stream handles share with the loop: every stream's send queue,
  // received bytes and the flags about them (see StreamState), the credit
  // below and the connection's end as the handles see it. Readers and
  // writers take only this lock, so they never wait out the loop's pass
  // (packet protection and sends run under EndpointCore::mu alone).
  // EndpointCore::mu is taken before it, never after; the loop makes no
  // ngtcp2 call while it holds it (a callback takes it itself).
  std::mutex io;
  // Connection credit owed for bytes no stream returns it for: discarded
  // for a reader that went away, or read after their stream closed (the
  // stream left `streams`, where give_credit looks for credit).
  std::uint64_t orphan_credit = 0;
  bool io_ended = false;            // the connection ended (a pass saw it)
  std::string io_end_text;          // what handles report once it has
  // A handle changed stream state the loop acts on (bytes or an end
  // queued, credit to return): the next pass writes for the connection.
  std::atomic<bool> io_dirty{false};
};

inline constexpr std::uint8_t WAKE_READER = 1, WAKE_WRITER = 2, WAKE_BOTH = 3;
// Queues a wake of `s`'s reader, writer or both for the end of the loop's
// pass.
void wake_stream(ConnState& c, const std::shared_ptr<StreamState>& s, std::uint8_t which = WAKE_BOTH);
// The waiters a pass's changes concern, woken once the loop has let go of
// the endpoint lock: a thread woken while the loop still holds it would
// only go to sleep again on the lock, and be woken a second time when the
// loop lets go. Holding the states keeps their conditions alive meanwhile.
struct PendingWakes {
  std::vector<std::shared_ptr<ConnState>> conns;
  std::vector<std::pair<std::shared_ptr<StreamState>, std::uint8_t>> streams;
  // Notifies every waiter queued and empties the lists; called without the
  // endpoint lock.
  void deliver();
};

// Queues on `wakes` the waiters a pass's changes concern: the connection's
// when it changed or ended (then every stream's too), and the changed
// streams'; with `everyone`, every waiter of the connection (it is going
// away).
void notify_changes(const std::shared_ptr<ConnState>& c, PendingWakes& wakes, bool everyone = false);

struct BoundSocket {
  platform::UniqueFd fd;
  proto::SocketAddr addr;  // with the actual port
  bool wildcard = false;
  bool gso = true;  // segmentation offload works on this socket (until a send says otherwise)
};

struct EndpointCore {
  proto::KeyBytes id{};
  std::vector<std::string> alpns;
  TransportConfig config;
  std::unique_ptr<TlsCredentials> cred;
  std::array<std::uint8_t, 32> secret{};        // stateless reset tokens, derived from the key
  std::array<std::uint8_t, 32> retry_secret{};  // Retry tokens, random per bind
  std::vector<BoundSocket> socks;
  platform::UniqueFd epoll, wake;
  std::thread loop;

  mutable std::mutex mu;
  std::condition_variable cv;  // accept and shutdown; connections and streams have their own
  PendingWakes wakes;  // the loop's, queued under mu and delivered without it
  bool accept_changed = false;
  // The loop is (about to be) in its wait: a request must wake it. Set and
  // taken without mu too, by the stream handles' requests.
  std::atomic<bool> loop_waiting{false};
  // Some connection's io_dirty is set (see request_io).
  std::atomic<bool> io_pending{false};
  bool stopping = false;
  bool stopped = false;
  // The reason the last pass's close of every open connection carries.
  std::string stop_reason;
  std::vector<std::shared_ptr<ConnState>> conns;
  std::unordered_map<std::string, ConnState*> by_cid;
  std::deque<std::shared_ptr<ConnState>> accept_queue;
  std::deque<std::string> failed_handshakes;  // with config.report_failed_handshakes
  std::size_t handshaking = 0;
  std::size_t unproven = 0;  // incoming connections not admitted yet
  std::unordered_map<std::string, std::size_t> unproven_by_ip;
  std::shared_ptr<AddressLookup> lookup;
  std::uint64_t reset_window_start = 0;  // ns
  std::size_t resets_in_window = 0;

  ~EndpointCore();
  // Wakes the loop (callers hold mu or not).
  void poke();
  // Asks the loop for a pass; callers hold mu and have marked what it is
  // for. The loop is woken only when it waits: a loop in its pass sees the
  // mark before it waits again.
  void request_pass();
  // Asks the loop for a pass for `c`'s stream state; called by stream
  // handles, with or without c.io, never needing mu.
  void request_io(ConnState& c);
  void run();

  // Loop internals (mu held).
  void on_readable(std::size_t sock);
  // Takes the errors the kernel queued for the socket: a port-unreachable
  // answer to a packet of an open connection marks that connection.
  void take_socket_errors(std::size_t sock);
  void dispatch(std::size_t sock, const proto::SocketAddr& local, const proto::SocketAddr& remote,
                std::uint8_t* data, std::size_t len);
  void accept_new(std::size_t sock, const proto::SocketAddr& local, const proto::SocketAddr& remote,
                  std::uint8_t* data, std::size_t len);
  bool send_packet(std::size_t sock, const proto::SocketAddr& local, const proto::SocketAddr& remote,
                   const std::uint8_t* data, std::size_t len);
  // Sends `len` bytes of packets of `segment` bytes each (the last may be
  // shorter) in one call when the socket offloads segmentation, else one
  // datagram at a time.
  bool send_packets(std::size_t sock, const proto::SocketAddr& local, const proto::SocketAddr& remote,
                    const std::uint8_t* data, std::size_t len, std::size_t segment);
  std::shared_ptr<ConnState> find(ConnState* c);
  void add_cid(const ngtcp2_cid& cid, ConnState* c);
  void remove_cid(const ngtcp2_cid& cid);
  void reap();
  // Whether one more stateless reset may go out now (counts it).
  bool take_reset_allowance(std::uint64_t now);
  // Stops counting `c` as unproven (admitted, or gone).
  void settle_unproven(ConnState& c);
  // Closes the oldest unproven incoming connection to make room; false when
  // there is none.
  bool evict_oldest_unproven();
};

// Connection work done on the loop (quic_conn.cpp).
std::expected<void, NetError> conn_init_client(EndpointCore& core, ConnState& c, const proto::KeyBytes& pinned);
std::expected<void, NetError> conn_init_server(EndpointCore& core, ConnState& c, const ngtcp2_pkt_hd& hd,
                                                 const ngtcp2_cid* odcid, bool retried);
void conn_read(ConnState& c, const proto::SocketAddr& local, const proto::SocketAddr& remote,
               const std::uint8_t* data, std::size_t len);
// Whether a short packet under an unknown connection id is a stateless
// reset for `c` (its peer lost the connection); if so `c` ends at once.
bool conn_take_reset(ConnState& c, const proto::SocketAddr& local, const proto::SocketAddr& remote,
                     const std::uint8_t* data, std::size_t len);
void conn_on_timer(ConnState& c, std::uint64_t now);
void conn_flush(ConnState& c);
// What the handles of `c` report once it ended.
std::string conn_end_text(const ConnState& c);
void conn_fail(ConnState& c, std::string text);
std::uint64_t conn_expiry(const ConnState& c);
// How long an open connection whose peer's port was said unreachable waits
// for a packet from the peer before it ends: a spoofed or stray ICMP answer
// is outweighed by the peer's next packet.
std::uint64_t unreachable_grace(const ConnState& c);
// Notes that the peer's host said nothing listens on its port (an open
// connection only; a handshake keeps trying until its deadline, so a peer
// starting again is reached).
void conn_peer_unreachable(ConnState& c, std::uint64_t now);
// How long a probed connection waits for its peer's answer: long enough
// for a busy peer's loop to answer, short enough that what waits on a
// connection a restarted peer lost goes on within seconds.
std::uint64_t probe_grace(const ConnState& c);
// Pings the peer of an open connection and ends the connection as one the
// peer lost unless a packet comes from it within probe_grace (a probe
// already running goes on).
void conn_probe(ConnState& c, std::uint64_t now);
void conn_free(ConnState& c);

std::string cid_key(const ngtcp2_cid& cid);
std::string cid_key(const std::uint8_t* data, std::size_t len);

}  // namespace kyt::net
