#pragma once
// The broker's network host over the node's QUIC endpoint: the connection
// table, the stream table with each stream's received chunks, the presence
// log, the replay maps and the tasks that fill them (the accept loop, one
// task per connection for its incoming streams and its end, one reader per
// stream, submitted dials).
//
// A bounded call runs its network work on the calling thread with the
// host's operation bound as its deadline; past it the call fails with
// "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an
// ordinary per-peer error". Events for subscribers go through the
// subscribing connection's event queue, never straight to its socket.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include "kyt-net/dial.h"
#include "kyt-net/endpoint_bind.h"
#include "kyt-nethost/net_event_queue.h"
#include "kyt-nethost/net_host.h"
#include "kyt-nethost/stream_halves.h"
#include "kyt-proto/node_key.h"

namespace kyt::daemon {

// Dials in flight at once through one host.
inline constexpr std::ptrdiff_t DIAL_PERMITS = 24;
inline constexpr std::uint64_t STREAM_CHUNK_CAP = 4096;
inline constexpr std::uint64_t PRESENCE_CAP = 4096;
inline constexpr std::size_t STREAM_CHUNK_BYTES = 65536;
// A finished stream's row stays this long after its end was read, then
// goes, whether or not a reader took the end.
inline constexpr std::chrono::minutes STREAM_ROW_LINGER{5};
// Bytes of chunks already handed to a subscriber that a stream keeps, the
// newest ones, so a reader that subscribes again from an earlier seq still
// finds them; older handed chunks are released.
inline constexpr std::uint64_t HANDED_TAIL_BYTES = 16ULL << 20;
// Bytes all stream buffers together keep before the readers of streams no
// subscriber follows stop taking more in (their senders are held back).
inline constexpr std::uint64_t RETAINED_BUDGET = 256ULL << 20;
// A connection silent for longer than the keep-alive interval plus this is
// not handed to a dial: its peer may be gone without a word.
inline constexpr std::chrono::seconds LIVE_CONN_MARGIN{10};

// "10s" for 10000 ms, "1.5s" for 1500 ms.
std::string bound_text(std::chrono::milliseconds bound);
// The bounded call's failure text for `bound`.
std::string bound_exceeded_text(std::chrono::milliseconds bound);

struct NetHostOptions {
  net::RelaySetting relay;
  net::BindMode bind_mode;
  bool no_local_discovery = false;
  // This node's subnet seeds. Dials always run the membership proof; without
  // a source they prove nothing and fail.
  std::function<std::vector<net::SubnetSeed>()> seed_source;
  // A text that changes whenever this node's roster removes a node or lifts
  // a removal. A connection proved before such a change is not reused for a
  // dial: the next dial proves on a new one, whose roster exchange carries
  // the change to the peer.
  std::function<std::string()> removal_mark;
  // The membership proof in the dialer's role; none: every dial fails the
  // proof.
  std::shared_ptr<net::SeedProofDialer> proof;
  // Handles one accepted connection (on the host's thread for it): runs the
  // protocol's exchange and registers what it proves. None: the connection
  // is closed.
  std::function<void(std::shared_ptr<net::Connection>, net::ConnContext)> serve_accepted;
  // The membership hooks, in place before the first connection is accepted
  // or dialed, so no peer is ever proved without this node's roster (a
  // removed node proving an older seed would otherwise pass).
  // set_membership_hooks replaces them. None: proofs run without a roster.
  std::optional<pairing::MembershipHooks> membership_hooks;
  // The live members of a subnet other than this node, each with its known
  // address (its id alone when none is known): whom this node brings its
  // roster level with before it serves that subnet's streams (see
  // RosterLevelling). None: nothing is levelled and no stream waits.
  std::function<std::vector<proto::PeerAddr>(const std::string& subnet)> level_peers;
  // How long a subnet's streams wait at most while its roster is levelled;
  // each dial to a member ends by then.
  std::chrono::milliseconds level_bound{5'000};
  std::chrono::milliseconds op_bound{10'000};
  // How long a dial waits for a live connection's peer to answer a ping
  // before it dials afresh (a process that held it may be gone).
  std::chrono::milliseconds dial_ping{500};
  // How long past the keep-alive interval a quiet connection still counts
  // as live for a dial.
  std::chrono::milliseconds live_conn_margin = LIVE_CONN_MARGIN;
  std::uint64_t retained_budget = RETAINED_BUDGET;
  std::uint64_t handed_tail = HANDED_TAIL_BYTES;
  std::function<net::Clock::time_point()> now = [] { return net::Clock::now(); };
  net::BindEnv env;
};

class QuicNetHost;

// The seed source: the subnets of `subnet_json` with their seeds, read at
// each call; records whose seed does not decode are left out.
std::vector<net::SubnetSeed> subnet_seed_source(const std::filesystem::path& subnet_json);
// The same seeds from a reading of `subnet_json` kept in memory and read
// again only when the file changed: the source every dial and accept calls.
std::function<std::vector<net::SubnetSeed>()> cached_subnet_seed_source(const std::filesystem::path& subnet_json);
// The removal mark of the roster at `roster_json`: its tombstones, from a
// reading kept in memory and read again only when the file changed.
std::function<std::string()> cached_roster_removal_mark(const std::filesystem::path& roster_json);
// The level peers of the roster at `roster_json` for the node `own_hex`:
// the subnet's members without a tombstone, with their addresses from
// `peer_addrs_json`; both files read again only when they changed.
std::function<std::vector<proto::PeerAddr>(const std::string&)> cached_roster_level_peers(
    const std::filesystem::path& roster_json, const std::filesystem::path& peer_addrs_json, std::string own_hex);

// Binds the endpoint ("kyt-core/net/0", "kyt-core/pair/0") and starts the
// host's tasks; on failure an error holding the endpoint error's text.
std::expected<std::shared_ptr<QuicNetHost>, NetHostError> run_broker_net(const proto::SigningKey& key,
                                                                        NetHostOptions options);

class QuicNetHost : public NetHost {
 public:
  struct Shared;
  QuicNetHost(std::shared_ptr<net::Endpoint> endpoint, NetHostOptions options);
  // Stops the tasks and closes the endpoint.
  ~QuicNetHost() override;

  std::string node_endpoint_id() override;
  std::optional<json::Value> node_endpoint_addr() override;
  std::uint64_t conn_count() override;
  std::optional<std::string> conn_remote_id(std::uint64_t conn_id) override;
  std::optional<json::Value> conn_remote_addr(std::uint64_t conn_id) override;
  // An open connection to the peer that heard from it lately is returned
  // once the peer answered a ping on it; otherwise the peer is dialed.
  NetHostResult<DialedConn> dial_bounded(const proto::PeerAddr& addr) override;
  void submit_dial(const proto::PeerAddr& addr, std::string remote_id_hex) override;
  DialedConn dial_loopback() override;
  NetHostResult<std::uint64_t> open_stream(std::uint64_t conn_id) override;
  NetHostResult<void> send_on_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                     bool finish) override;
  NetHostResult<void> send_owned_on_stream(std::uint64_t stream_id, std::vector<std::uint8_t> bytes,
                                           bool finish) override;
  NetHostResult<void> send_held_on_stream(std::uint64_t stream_id, std::vector<std::uint8_t> bytes, bool finish,
                                          const std::function<bool()>& still_wanted) override;
  std::vector<proto::NetStreamInfo> stream_infos() override;
  NetHostResult<void> subscribe_stream(std::uint64_t stream_id, const ConnWriterPtr& writer,
                                       std::uint64_t from_seq) override;
  void unsubscribe_stream(std::uint64_t stream_id, const ConnWriterPtr& writer) override;
  NetHostResult<void> subscribe_presence(const ConnWriterPtr& writer, std::uint64_t from_seq) override;
  void unsubscribe_presence(const ConnWriterPtr& writer) override;
  bool subscribe_incoming(const ConnWriterPtr& writer) override;
  void unsubscribe_incoming(const ConnWriterPtr& writer) override;
  void record_dial(proto::Minter minter, std::uint64_t op_id, std::uint64_t conn_id) override;
  std::optional<std::uint64_t> replayed_dial(proto::Minter minter, std::uint64_t op_id) override;
  void record_open(proto::Minter minter, std::uint64_t op_id, std::uint64_t stream_id) override;
  std::optional<std::uint64_t> replayed_open(proto::Minter minter, std::uint64_t op_id) override;

  std::set<std::uint64_t> peer_stream_ids(std::uint64_t conn_id) override;
  NetHostResult<LoopbackPair> open_loopback_pair() override;
  void set_stream_window(std::uint64_t stream_id, std::uint64_t window) override;
  std::optional<StreamDrain> drain_stream(std::uint64_t stream_id) override;
  void set_membership_hooks(pairing::MembershipHooks hooks) override;
  void close_for_stop() override;

  // One pass of the removal of long-finished stream rows (also run once a
  // second by the host).
  void prune_finished_streams();
  // Bytes held in all stream buffers.
  std::uint64_t retained_bytes() const;
  // Stream readers waiting for a subscriber (or for the budget) before they
  // take more in.
  std::uint64_t readers_held() const;
  // False when the system refused the accept loop's or housekeeping's
  // thread at construction: the host then serves nothing.
  bool tasks_started() const { return tasks_started_; }

  // What one dial or accepted connection needs.
  net::ConnContext conn_context();
  std::shared_ptr<net::Endpoint> endpoint() const;

 private:
  std::shared_ptr<Shared> shared_;
  bool tasks_started_ = false;
};

}  // namespace kyt::daemon
