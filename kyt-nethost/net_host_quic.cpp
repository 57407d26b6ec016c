#include "kyt-nethost/net_host_quic.h"

#include <malloc.h>
#include <pthread.h>
#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "kyt-identity/peer_addr_store.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-store/cached_store_file.h"
#include "kyt-ipc/frame_allocator.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-net/addr_ops.h"
#include "kyt-nethost/chunk_pool.h"
#include "kyt-nethost/roster_levelling.h"
#include "kyt-pairing/ceremony_clock.h"

namespace kyt::daemon {

using namespace std::chrono_literals;
using net::Clock;

// How often a waiting task looks whether the host is stopping.
constexpr auto kTaskTick = 250ms;
// How often a connection whose streams wait looks whether the levelling
// of its subnets ended.
constexpr auto kLevelTick = 50ms;
// The bound of a dial to a node that said it stopped: one that runs again
// answers well within it, and one still down is told as such at once
// instead of after the whole bound.
constexpr std::chrono::milliseconds kStoppedPeerProbe = 2s;
constexpr std::chrono::milliseconds kGonePeerProbe = 5s;
// How long a dial waits for the answer to the ping it sends on the
// connection it would hand out: a few round trips of a slow path, and a
// lost ping's resend.

std::string bound_text(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

// How a node's last connection ended when it was not stopped by its
// daemon: port unreachable (its process is gone) or silent for the idle
// timeout (gone, or the network to it cut), and when it was last heard.
struct GoneSeen {
  bool silent = false;
  std::chrono::steady_clock::time_point last_heard;
};

// What a dial that got no answer within `bound` says of a node seen gone:
// what was seen, no more.
std::string gone_text(const GoneSeen& seen, std::chrono::milliseconds bound) {
  if (!seen.silent) return fmt::format(fmt::runtime(proto::kPeerGoneText), bound_text(bound));
  const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - seen.last_heard);
  return fmt::format(fmt::runtime(proto::kPeerSilentText), fmt::format("{}s", quiet.count()), bound_text(bound));
}

std::string bound_exceeded_text(std::chrono::milliseconds bound) {
  return fmt::format("broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error",
                     bound_text(bound));
}

namespace {

// How long one turn of a held send waits for room before it asks whether
// the sender is still wanted.
constexpr std::chrono::seconds kHeldSendTurn{1};

NetHostError not_found(std::string message) { return {NetHostError::Kind::NotFound, std::move(message)}; }
NetHostError other(std::string message) { return {NetHostError::Kind::Other, std::move(message)}; }

constexpr std::string_view kNoEventThread =
    "the network host could not start a thread to write this connection's events";

struct Chunk {
  std::uint64_t seq = 0;
  ChunkBytes data;
};

struct StreamBuf {
  std::deque<Chunk> chunks;
  // The first `handed` chunks (`handed_bytes` in all) went to a subscriber.
  std::size_t handed = 0;
  std::uint64_t handed_bytes = 0;
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t cap = STREAM_CHUNK_CAP;
  std::uint64_t window = 0;
  bool finished = false;
  // Why reading ended, when it failed (the connection was lost, the peer
  // reset the stream); none for the peer's own end of the stream.
  std::optional<std::string> failure;
  std::shared_ptr<NetEventQueue> subscriber;
};

struct StreamEntry {
  std::string remote_id_hex;
  std::uint64_t conn_id = 0;
  bool initiated_locally = false;
  std::mutex mu;                                 // guards what follows up to `send_mu`
  std::optional<Clock::time_point> finished_at;  // when the end was read
  bool end_delivered = false;  // the end reached a subscriber or a drain
  bool sent_end = false;       // this node ended its own direction
  bool held = false;           // the reader waits for a subscriber or the budget
  bool conn_ended = false;     // its connection is gone: nobody is held back any more
  // The buffer was drained, a subscriber came, or the window changed.
  std::condition_variable room;
  StreamBuf buf;
  std::timed_mutex send_mu;  // one writer at a time
  std::shared_ptr<SendHalf> send;
};

struct ConnEntry {
  std::string remote_id_hex;
  std::shared_ptr<net::Connection> quic;  // null: this node's loopback
  std::set<std::string> subnets;
  // The seed snapshot the connection's proof was made under (taken before
  // the proof, so a change the exchange made itself does not count as
  // proved): a dial after the node joined a subnet, a seed rotated or was
  // withdrawn or settled, or a removal was learnt proves again on a new one.
  std::string proved_snapshot;
  // Opening a stream on it ran out the bound (the peer gave no stream
  // credit): dials no longer hand it out.
  bool stalled = false;
};

struct PresenceLog {
  std::deque<proto::NetPresenceEvent> events;
  std::uint64_t next_seq = 0;
  std::shared_ptr<NetEventQueue> subscriber;
};

using ReplayMap = std::map<std::pair<proto::Minter, std::uint64_t>, std::uint64_t>;

void name_thread() { ::pthread_setname_np(::pthread_self(), "kyt-broker-net"); }

// A digest of the seed snapshot: names, epochs and seeds, in order.
std::string snapshot_digest(const std::vector<net::SubnetSeed>& seeds) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  const auto feed = [&](const void* p, std::size_t n) {
    crypto_generichash_update(&st, static_cast<const unsigned char*>(p), n);
  };
  for (const net::SubnetSeed& s : seeds) {
    const std::uint64_t len = s.name.size();
    feed(&len, sizeof len);
    feed(s.name.data(), s.name.size());
    feed(s.seed.data(), s.seed.size());
    feed(&s.epoch, sizeof s.epoch);
    const std::uint8_t has_previous = s.previous ? 1 : 0;
    feed(&has_previous, 1);
    if (s.previous) feed(s.previous->data(), s.previous->size());
    const std::uint8_t has_withdrawn = s.withdrawn ? 1 : 0;
    feed(&has_withdrawn, 1);
    if (s.withdrawn) feed(s.withdrawn->data(), s.withdrawn->size());
  }
  std::string out(32, '\0');
  crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(out.data()), out.size());
  return out;
}

// How many connections the endpoint must have lost since its peak (and
// down to a quarter of it) before the allocator's free memory goes back to
// the system: after a flood ended, not on every close. As many connections
// at once make the allocator lean until then.
constexpr std::size_t kTrimAfterDrop = 64;
// Housekeeping passes (a second each) from that trim to the next.
constexpr int kTrimAgainPasses = 5;
// Bytes stream buffers must have released before a quiet pass gives the
// allocator's free memory back.
constexpr std::uint64_t kTrimAfterRelease = 8ULL << 20;

std::optional<json::Value> addr_json(const proto::PeerAddr& addr) {
  if (addr.addrs.empty()) return std::nullopt;
  return addr.to_value();
}

}  // namespace

struct QuicNetHost::Shared : net::ConnRegistry, std::enable_shared_from_this<Shared> {
  std::shared_ptr<net::Endpoint> endpoint;
  NetHostOptions options;
  std::string node_id_hex;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> retained{0};  // bytes held in stream buffers
  std::atomic<std::uint64_t> held{0};      // readers waiting for a subscriber or the budget
  // Chunks taken in (a quiet pass sees it unchanged), and the bytes stream
  // buffers released since the allocator last gave memory back.
  std::atomic<std::uint64_t> chunks_in{0};
  std::atomic<std::uint64_t> released_since_trim{0};
  std::uint64_t chunks_in_seen = 0;  // housekeeping only
  // Blocks for the readers' large chunks, reused once every holder let go.
  std::shared_ptr<ChunkPool> chunk_pool = std::make_shared<ChunkPool>(STREAM_CHUNK_BYTES / 2, NET_EVENT_QUEUE_BOUND);

  std::atomic<std::uint64_t> next_conn_id{1};
  std::atomic<std::uint64_t> next_stream_id{1};
  std::mutex conns_mu;
  std::map<std::uint64_t, ConnEntry> conns;
  // When a connection to each node last ended in a stateless reset: the
  // node restarted then, so connections to it not heard from since belong
  // to the old process (under conns_mu).
  std::map<std::string, Clock::time_point> restart_seen;
  // The nodes whose last connection ended with their stop (the peer's
  // daemon said so as it closed), until a connection to them is made again
  // (under conns_mu).
  std::set<std::string> stopped_seen;
  // The nodes whose last connection ended with their process gone (port
  // unreachable) or silent for the idle timeout, until a connection to
  // them is made again (under conns_mu).
  std::map<std::string, GoneSeen> gone_seen;
  std::mutex streams_mu;
  std::map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
  std::mutex presence_mu;
  PresenceLog presence;
  std::mutex incoming_mu;
  std::shared_ptr<NetEventQueue> incoming;  // the subscriber to peer-opened streams

  std::mutex queues_mu;
  std::map<const ConnWriter*, std::weak_ptr<NetEventQueue>> queues;

  std::mutex replay_mu;
  ReplayMap dial_replay, open_replay;
  std::mutex loopback_mu;
  std::optional<std::uint64_t> loopback_conn;
  std::mutex loopback_pair_mu;
  std::counting_semaphore<DIAL_PERMITS> dial_permits{DIAL_PERMITS};
  std::mutex hooks_mu;
  std::optional<pairing::MembershipHooks> hooks;
  RosterLevelling levelling;

  std::mutex thread_refusal_mu;
  bool thread_refusing = false;
  std::size_t conn_peak = 0;  // the endpoint's connection count since the last trim
  bool heap_lean = false;     // this host made the allocator lean (housekeeping only)
  int trim_again_in = 0;      // passes until the second trim after a drop; 0: none due

  // Detached tasks hold the shared tables; they end once `stopping` is set.
  // False when the system refused the thread: the task never runs, and the
  // caller drops what it was for. The first refusal of a run is logged.
  template <class F>
  bool spawn(F&& f, std::string_view what) {
    bool started = true;
    try {
      std::thread([self = shared_from_this(), f = std::forward<F>(f)]() mutable {
        name_thread();
        f(*self);
      }).detach();
    } catch (const std::system_error&) {
      started = false;
    }
    bool first = false;
    {
      std::lock_guard lock(thread_refusal_mu);
      first = !started && !thread_refusing;
      thread_refusing = !started;
    }
    if (first) {
      write_stderr_line(fmt::format("NET_THREAD_REFUSED: the network host could not start a thread for {} — "
                                    "dropping it, and whatever else finds no thread until threads can be started again",
                                    what));
    }
    return started;
  }

  std::shared_ptr<NetEventQueue> queue_for(const ConnWriterPtr& writer) {
    std::lock_guard lock(queues_mu);
    for (auto it = queues.begin(); it != queues.end();) {
      it = it->second.expired() ? queues.erase(it) : std::next(it);
    }
    if (auto q = queues[writer.get()].lock(); q && q->writer() == writer) return q;
    auto q = std::make_shared<NetEventQueue>(writer);
    // Null when the system refused the queue's writer thread: the caller
    // refuses the subscription rather than take events it cannot write.
    if (!q->started()) return nullptr;
    queues[writer.get()] = q;
    return q;
  }

  std::shared_ptr<StreamEntry> find_stream(std::uint64_t id) {
    std::lock_guard lock(streams_mu);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // The presence lock is held.
  void presence_emit(proto::NetPresenceEvent event) {
    event.seq = presence.next_seq++;
    presence.events.push_back(event);
    while (presence.events.size() > PRESENCE_CAP) presence.events.pop_front();
    // A full queue drops the event, as a failed write would; it stays in
    // the log for a later subscription.
    if (presence.subscriber) (void)presence.subscriber->try_push({NetEvent::Kind::Presence, 0, 0, nullptr, event});
  }

  void emit(proto::NetPresenceEvent event) {
    std::lock_guard lock(presence_mu);
    presence_emit(std::move(event));
  }

  // The digest of this node's seed snapshot now.
  std::string current_snapshot() {
    std::string snapshot =
        snapshot_digest(options.seed_source ? options.seed_source() : std::vector<net::SubnetSeed>{});
    if (options.removal_mark) snapshot += options.removal_mark();
    return snapshot;
  }

  std::string proof_mark() override { return current_snapshot(); }

  net::DialOutcome register_conn(std::shared_ptr<net::Connection> conn, std::set<std::string> subnets,
                                 std::string proved_under) override {
    // The peer proved itself: it no longer counts against the limits of
    // connections nobody vouched for.
    conn->admit();
    std::string remote = proto::key_to_hex(conn->peer_id());
    const std::uint64_t conn_id = next_conn_id.fetch_add(1);
    // What the exchange taught this node (its seeds or removals changed
    // under it), and which subnets had no other live connection: either
    // starts levelling the roster before the subnet's streams are served.
    const bool changed = options.level_peers && proved_under != current_snapshot();
    std::set<std::string> first;
    std::vector<std::shared_ptr<net::Connection>> older;
    {
      std::lock_guard lock(conns_mu);
      if (options.level_peers) first = subnets_alone(subnets, remote);
      for (const auto& [id, c] : conns)
        if (c.quic && c.remote_id_hex == remote) older.push_back(c.quic);
      conns[conn_id] = ConnEntry{remote, conn, subnets, std::move(proved_under)};
      stopped_seen.erase(remote);
      gone_seen.erase(remote);
    }
    // A new connection from a node whose daemon was killed and started
    // again leaves the old process's connection looking live, and a stream
    // on it waiting for an answer that never comes. Each older connection
    // to the node is probed: one whose peer is still there answers at once
    // (two dials that crossed), the dead one ends and its streams with it.
    for (const auto& old : older) old->probe();
    if (options.level_peers) level(remote, subnets, changed, first);
    json::Value addr;
    if (auto a = addr_json(net::current_endpoint_addr(*conn))) addr = std::move(*a);
    emit({0, "connected", conn_id, remote, std::nullopt, std::move(addr)});
    if (!spawn([conn, conn_id, remote, subnets](Shared& s) { s.serve_conn(conn, conn_id, remote, subnets); },
               "a connection")) {
      // Without its task nobody serves the connection's streams or sees it
      // end: it goes at once.
      conn->close(0, "");
      {
        std::lock_guard lock(conns_mu);
        conns.erase(conn_id);
      }
      emit({0, "disconnected", conn_id, remote, std::nullopt, json::Value()});
    }
    return {conn_id, remote};
  }

  // Of `subnets`, those no live connection to a node other than `remote`
  // was proved for. The connections' lock is held.
  std::set<std::string> subnets_alone(const std::set<std::string>& subnets, const std::string& remote) const {
    std::set<std::string> alone = subnets;
    for (const auto& [id, c] : conns) {
      if (!c.quic || c.remote_id_hex == remote || c.quic->is_closed()) continue;
      for (const std::string& s : c.subnets) alone.erase(s);
    }
    return alone;
  }

  // Starts levelling what the connection to `remote` calls for: every
  // member still to hear from is reached with a dial of its own (its
  // exchange carries the rows), and counts as heard once that dial ended,
  // whether it reached the member or not.
  void level(const std::string& remote, const std::set<std::string>& subnets, bool changed,
             const std::set<std::string>& first) {
    std::map<std::string, proto::PeerAddr> addrs;
    const auto members = [&](const std::string& subnet) {
      std::vector<std::string> ids;
      for (proto::PeerAddr& a : options.level_peers(subnet)) {
        std::string id = proto::key_to_hex(a.id.bytes);
        if (id == node_id_hex) continue;
        ids.push_back(id);
        addrs.insert_or_assign(std::move(id), std::move(a));
      }
      return ids;
    };
    const auto bound = options.level_bound;
    const auto now = Clock::now();
    for (const std::string& id : levelling.proved(remote, subnets, changed, first, members, now, bound)) {
      auto it = addrs.find(id);
      if (it == addrs.end()) {
        levelling.heard(id, now);
        continue;
      }
      const bool started = spawn(
          [addr = it->second, id, bound, now](Shared& s) {
            s.level_dial(addr, now + bound);
            s.levelling.heard(id, now);
          },
          "a levelling dial");
      if (!started) levelling.heard(id, now);
    }
  }

  // One dial of the levelling: a live connection proved under the current
  // snapshot already carried the member's rows.
  void level_dial(const proto::PeerAddr& addr, Clock::time_point deadline) {
    std::vector<std::shared_ptr<net::Connection>> replaced;
    if (live_conn_to(proto::key_to_hex(addr.id.bytes), &replaced)) return;
    if (!dial_permits.try_acquire_until(deadline)) return;
    auto dialed = net::dial_peer(context(), addr, deadline);
    dial_permits.release();
    if (dialed) close_replaced(replaced);
  }

  // The connection's task: registers the streams the peer opens until the
  // connection ends, then removes its row and logs "disconnected". While
  // the roster of a subnet it was proved for is levelled, its streams wait
  // unopened (their sender is held back).
  void serve_conn(const std::shared_ptr<net::Connection>& conn, std::uint64_t conn_id, const std::string& remote,
                  const std::set<std::string>& subnets) {
    std::vector<std::uint8_t> first(STREAM_CHUNK_BYTES);
    while (!stopping) {
      if (!subnets.empty() && levelling.holds(subnets, Clock::now())) {
        if (conn->is_closed()) break;
        std::this_thread::sleep_for(kLevelTick);
        continue;
      }
      auto stream = conn->accept_stream(Clock::now() + kTaskTick);
      if (stream) {
        register_stream(conn_id, remote, quic_stream_halves(*stream), false, &first);
        continue;
      }
      if (conn->is_closed()) break;
    }
    if (stopping) return;
    const auto closed = conn->wait_closed(Clock::now());
    const bool peer_stopped = closed && closed->by_peer && closed->application &&
                              closed->reason == net::kNodeStoppingReason;
    // The peer's process is gone without a word: its host said nothing
    // listens on its port, or it was silent for the whole idle timeout.
    const bool peer_gone = closed && !closed->by_peer && (closed->idle || closed->reason == net::kPeerUnreachableReason);
    {
      std::lock_guard lock(conns_mu);
      conns.erase(conn_id);
      // One that ended unanswered on a probe is no such mark: the others the
      // old process held were probed with it, and a connection made since,
      // quiet meanwhile, is the new process's.
      if (closed && closed->by_peer && closed->reason == net::kStatelessResetReason) restart_seen[remote] = Clock::now();
      if (peer_stopped) stopped_seen.insert(remote);
      if (peer_gone && !live_conn_locked(remote))
        gone_seen[remote] = GoneSeen{closed->idle, conn->last_heard().value_or(Clock::now())};
    }
    std::optional<std::string> why;
    if (peer_stopped) why = std::string(proto::kPresenceNodeStopped);
    else if (peer_gone) why = std::string(closed->idle ? proto::kPresenceNodeSilent : proto::kPresenceNodeUnreachable);
    emit({0, "disconnected", conn_id, remote, std::move(why), json::Value()});
    release_held_readers(conn_id);
  }

  // The readers of the ended connection's streams stop waiting for a
  // subscriber: no sender is left to hold back.
  void release_held_readers(std::uint64_t conn_id) {
    std::vector<std::shared_ptr<StreamEntry>> of_conn;
    {
      std::lock_guard lock(streams_mu);
      for (const auto& [id, e] : streams)
        if (e->conn_id == conn_id) of_conn.push_back(e);
    }
    for (const auto& e : of_conn) {
      {
        std::lock_guard lock(e->mu);
        e->conn_ended = true;
      }
      e->room.notify_all();
    }
  }

  // With `first`, what already arrived on the stream is taken in on this
  // thread, into that buffer, before its reader starts: a request that came
  // with the stream's opening is announced without waiting for a new
  // thread to be scheduled.
  std::uint64_t register_stream(std::uint64_t conn_id, const std::string& remote, StreamHalves halves,
                                bool initiated_locally, std::vector<std::uint8_t>* first = nullptr) {
    const std::uint64_t id = next_stream_id.fetch_add(1);
    auto entry = std::make_shared<StreamEntry>();
    entry->remote_id_hex = remote;
    entry->conn_id = conn_id;
    entry->initiated_locally = initiated_locally;
    entry->buf.stream_id = id;
    entry->send = std::move(halves.send);
    {
      std::lock_guard lock(streams_mu);
      streams[id] = entry;
    }
    if (first && take_chunk(*entry, *halves.recv, *first, Clock::now()) == ReadPass::Ended) return id;
    if (!spawn([entry, recv = std::move(halves.recv)](Shared& s) { s.read_stream(*entry, *recv); }, "a stream")) {
      // No reader: the stream is dropped (its halves went with the task),
      // and its row reads as ended.
      std::lock_guard lock(entry->mu);
      entry->buf.finished = true;
      entry->finished_at = options.now();
    }
    return id;
  }

  // The subscriber that still takes events, or null. The stream's lock is
  // held.
  static std::shared_ptr<NetEventQueue> live_subscriber(const StreamEntry& e) {
    return e.buf.subscriber && e.buf.subscriber->alive() ? e.buf.subscriber : nullptr;
  }

  // Whether the reader may take in another chunk. With a window, while the
  // buffer holds fewer than `window` chunks. Otherwise chunks no subscriber
  // was handed yet are never dropped: the reader stops once the stream holds
  // `cap` of them or the host's budget is spent, and what it leaves unread
  // holds the sender back (the transport extends credit only as bytes are
  // read). A stream holding none of them always takes its next chunk, so
  // every stream is announced and a new subscriber gets going. The
  // stream's lock is held.
  // Once the connection is gone the reader takes in what the transport
  // still holds for it and sees the end.
  bool has_room(const StreamEntry& e) const {
    if (e.buf.window != 0) return e.buf.chunks.size() < e.buf.window;
    if (e.conn_ended) return true;
    const std::size_t waiting = e.buf.chunks.size() - e.buf.handed;
    if (waiting == 0) return true;
    return waiting < e.buf.cap && retained < options.retained_budget;
  }

  // The stream's reader: numbers each chunk and hands it to the subscriber,
  // waiting while the buffer has no room or the subscriber's queue is full.
  void read_stream(StreamEntry& e, RecvHalf& recv) {
    std::vector<std::uint8_t> buf(STREAM_CHUNK_BYTES);
    while (!stopping) {
      std::shared_ptr<NetEventQueue> sub;
      {
        std::unique_lock lock(e.mu);
        if (!has_room(e)) {
          set_held(e, e.buf.window == 0);
          e.room.wait_for(lock, kTaskTick);
          continue;
        }
        set_held(e, false);
        sub = live_subscriber(e);
      }
      if (sub && !sub->wait_room(Clock::now() + kTaskTick)) continue;
      if (take_chunk(e, recv, buf, Clock::now() + kTaskTick) == ReadPass::Ended) return;
    }
    std::lock_guard lock(e.mu);
    set_held(e, false);
  }

  // The stream's lock is held.
  void set_held(StreamEntry& e, bool held_now) {
    if (e.held == held_now) return;
    e.held = held_now;
    if (held_now)
      ++held;
    else
      --held;
  }

  enum class ReadPass { Nothing, Chunk, Ended };

  // Reads what arrived on the stream by `deadline` into `buf` and takes it
  // in as the next chunk (handed to the subscriber, the stream announced
  // with its first), or takes in the stream's end.
  ReadPass take_chunk(StreamEntry& e, RecvHalf& recv, std::vector<std::uint8_t>& buf, Clock::time_point deadline) {
    auto n = recv.read(buf, deadline);
    if (n && !*n) return ReadPass::Nothing;
    // Fill the chunk with what is already there, so a fast sender's
    // bytes travel in few large chunks rather than packet by packet; an
    // end found here is read again on the next pass.
    while (n && **n > 0 && **n < buf.size()) {
      auto more = recv.read(std::span(buf).subspan(**n), Clock::now());
      if (!more || !*more || **more == 0) break;
      **n += **more;
    }
    // The queues this pass filled, written on this thread once the
    // stream's lock is released (no writer thread's wake-up on the path).
    std::shared_ptr<NetEventQueue> to_flush, announced;
    const bool ended = [&] {
      std::lock_guard lock(e.mu);
      if (!n || **n == 0) {
        e.buf.finished = true;
        e.finished_at = options.now();
        // A failed read is no end the peer sent: its subscriber is told so.
        if (!n) e.buf.failure = n.error().message;
        if (e.buf.subscriber) {
          e.buf.subscriber->push_to_flush(
              {NetEvent::Kind::Eof, e.buf.stream_id, e.buf.next_seq, {}, {}, {}, e.buf.failure});
          e.end_delivered = true;
          to_flush = e.buf.subscriber;
          release_if_done(e);
        }
        return true;
      }
      ChunkBytes data = chunk_pool->adopt(buf, **n);
      const std::uint64_t seq = e.buf.next_seq++;
      if (seq == 0 && !e.initiated_locally) announced = announce_incoming(e);
      e.buf.chunks.push_back({seq, data});
      retained += data->size();
      ++chunks_in;
      if (auto sub = live_subscriber(e)) {
        // Written here at once while the client's socket has room (no
        // writer thread's wake-up per chunk); what finds it full is left
        // to the writer thread.
        sub->push_to_flush({NetEvent::Kind::Data, e.buf.stream_id, seq, data, {}});
        to_flush = std::move(sub);
        mark_handed(e);
      }
      // Only chunks a subscriber was handed go for the count; the others
      // wait for their reader (the reader stopped taking more in time).
      if (e.buf.window == 0) {
        while (e.buf.chunks.size() > e.buf.cap && e.buf.handed > 0) drop_oldest(e);
      }
      return false;
    }();
    if (announced) announced->flush_here();
    if (to_flush) to_flush->flush_here();
    return ended ? ReadPass::Ended : ReadPass::Chunk;
  }

  // Tells the incoming-stream subscriber of a peer-opened stream; the
  // stream's lock is held (the subscription looks at each stream under it,
  // so a stream is announced by one side or the other, never missed).
  // The subscriber's queue is returned for the caller to flush once it
  // holds no lock.
  std::shared_ptr<NetEventQueue> announce_incoming(const StreamEntry& e) {
    std::lock_guard lock(incoming_mu);
    if (!incoming) return nullptr;
    NetEvent event{NetEvent::Kind::Incoming, e.buf.stream_id};
    event.incoming = {e.buf.stream_id, e.conn_id, e.remote_id_hex, e.buf.next_seq, e.buf.finished, false};
    incoming->push_to_flush(std::move(event));
    return incoming;
  }

  // The stream's lock is held.
  void drop_oldest(StreamEntry& e) {
    const std::size_t size = e.buf.chunks.front().data->size();
    retained -= size;
    released_since_trim += size;
    if (e.buf.handed > 0) {
      --e.buf.handed;
      e.buf.handed_bytes -= size;
    }
    e.buf.chunks.pop_front();
  }

  // Every buffered chunk went to the subscriber: the oldest beyond the
  // handed tail are released (the subscriber's queue holds its own
  // reference until the frame is written), so a long transfer costs the
  // tail, not its size, whoever opened the stream. The stream's lock is
  // held.
  void mark_handed(StreamEntry& e) {
    for (std::size_t i = e.buf.handed; i < e.buf.chunks.size(); ++i) e.buf.handed_bytes += e.buf.chunks[i].data->size();
    e.buf.handed = e.buf.chunks.size();
    while (e.buf.handed > 0 && e.buf.handed_bytes > options.handed_tail) drop_oldest(e);
  }

  // A stream done both ways (the peer's end was read and handed on, this
  // node ended its own direction) keeps no bytes: its exchange is over, its
  // reader read it through (a service reads a stream once), and only its
  // row lingers. Until then a new subscriber still replays it from its
  // first chunk. The stream's lock is held.
  static bool done_both_ways(const StreamEntry& e) { return e.buf.finished && e.end_delivered && e.sent_end; }
  void release_if_done(StreamEntry& e) {
    if (!done_both_ways(e) || e.buf.chunks.empty()) return;
    while (!e.buf.chunks.empty()) drop_oldest(e);
    e.buf.chunks.shrink_to_fit();
  }

  // This node ended the stream's direction towards the peer.
  void mark_sent_end(StreamEntry& e) {
    std::lock_guard lock(e.mu);
    e.sent_end = true;
    release_if_done(e);
  }

  // Removes rows that ended long ago, whether or not a reader took their
  // end: one that never came within the linger does not come, and a
  // connection that lives for days would otherwise keep every row of the
  // streams no one read through. Late polls keep working until then.
  void prune_finished() {
    const auto now = options.now();
    std::vector<std::shared_ptr<StreamEntry>> gone;
    {
      std::lock_guard lock(streams_mu);
      for (auto it = streams.begin(); it != streams.end();) {
        StreamEntry& e = *it->second;
        std::lock_guard buf(e.mu);
        if (e.finished_at && now - *e.finished_at >= STREAM_ROW_LINGER) {
          while (!e.buf.chunks.empty()) drop_oldest(e);
          gone.push_back(it->second);
          it = streams.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Many connections at once (a burst of handshakes) make the allocator
  // lean, so what their closes free at the top of the arenas goes back as
  // they close. Once the endpoint's connections fell far below their peak,
  // the free memory inside the heaps goes back; a few passes later it does
  // again, for what the last closes (connections still draining, the
  // stragglers' deadlines) freed since, and the warm heap top of a quiet
  // node returns.
  void give_back_memory() {
    const std::size_t now = endpoint->connection_count();
    conn_peak = std::max(conn_peak, now);
    if (!heap_lean && now >= kTrimAfterDrop) {
      set_heap_lean(true);
      heap_lean = true;
    }
    if (conn_peak - now >= kTrimAfterDrop && now <= conn_peak / 4) {
      (void)endpoint->compact();
      ::malloc_trim(0);
      conn_peak = now;
      trim_again_in = kTrimAgainPasses;
      return;
    }
    if (trim_again_in == 0 || --trim_again_in > 0) return;
    (void)endpoint->compact();
    ::malloc_trim(0);
    if (heap_lean && now < kTrimAfterDrop) {
      set_heap_lean(false);
      heap_lean = false;
    }
  }

  // Once stream buffers released a good deal and no chunk came in for a
  // pass, the allocator's free memory goes back to the system, and the
  // pool's idle blocks with it: an idle daemon does not sit on the peak of
  // its last transfers.
  void give_back_released() {
    const std::uint64_t in = chunks_in;
    const bool quiet = std::exchange(chunks_in_seen, in) == in;
    if (!quiet || released_since_trim < kTrimAfterRelease) return;
    released_since_trim = 0;
    chunk_pool->clear_idle();
    ::malloc_trim(0);
  }

  // Once this node's roster names a removal it did not before, the
  // connections of a peer removed from every subnet it proved are closed:
  // the peer's next dial runs the exchange again, which refuses it and
  // tells it so, rather than its streams being turned away one by one on
  // a connection proved before the removal. Housekeeping only.
  std::string removals_seen;
  void close_removed_peers() {
    if (!options.removal_mark) return;
    std::string mark = options.removal_mark();
    if (mark == removals_seen) return;
    removals_seen = std::move(mark);
    std::optional<pairing::MembershipHooks> h;
    {
      std::lock_guard lock(hooks_mu);
      h = hooks;
    }
    if (!h || !h->roster_verdict) return;
    std::vector<std::shared_ptr<net::Connection>> removed;
    {
      std::lock_guard lock(conns_mu);
      for (const auto& [id, c] : conns) {
        if (!c.quic || c.subnets.empty()) continue;
        if (std::ranges::all_of(c.subnets, [&](const std::string& s) {
              return h->roster_verdict(c.remote_id_hex, s) == pairing::MemberStanding::Tombstoned;
            }))
          removed.push_back(c.quic);
      }
    }
    for (const auto& conn : removed) conn->close(0, "removed");
  }

  // Prunes, releases and gives memory back once a second.
  void housekeeping() {
    auto next_pass = Clock::now();
    while (!stopping) {
      std::this_thread::sleep_for(50ms);
      if (Clock::now() < next_pass) continue;
      close_removed_peers();
      prune_finished();
      give_back_memory();
      give_back_released();
      next_pass = Clock::now() + 1s;
    }
    if (heap_lean) set_heap_lean(false);
  }

  void accept_loop() {
    while (!stopping && !endpoint->closed()) {
      auto conn = endpoint->accept(Clock::now() + kTaskTick);
      if (!conn) continue;
      auto ctx = context();
      const bool started = spawn(
          [conn, ctx = std::move(ctx)](Shared& s) mutable {
            if (s.options.serve_accepted) {
              s.options.serve_accepted(conn, std::move(ctx));
            } else {
              // Nothing here can prove a peer's membership yet.
              conn->close(0, "");
            }
          },
          "an accepted connection");
      if (!started) conn->close(0, "");
    }
  }

  // The newest connection to `remote` that is still open and has heard from
  // its peer within the keep-alive interval plus a margin. A connection to a
  // node that restarted is not told so (its new endpoint cannot reset the
  // old one), so a silent one stays with the idle time-out and a dial makes
  // a fresh one. Once another connection to it was reset (the node came
  // back), one not heard from since is the old process's and is passed over;
  // so is one marked stalled, whose peer gives no more stream credit.
  // The connections passed over on the way (stalled, old or silent ones,
  // and those proved under an earlier snapshot) go to `passed_over`: a new
  // connection made in their place replaces them, so a change of seeds or
  // removals leaves no connection that the keep-alive would hold for good.
  std::optional<DialedConn> live_conn_to(const std::string& remote,
                                         std::vector<std::shared_ptr<net::Connection>>* passed_over = nullptr,
                                         std::shared_ptr<net::Connection>* chosen = nullptr) {
    // A connection proved under another seed snapshot (a subnet joined or a
    // seed rotated since) is not reused: the dial proves on a new one.
    const std::string snapshot = current_snapshot();
    std::vector<std::pair<std::uint64_t, std::shared_ptr<net::Connection>>> candidates;
    std::optional<Clock::time_point> restarted;
    const auto pass_over = [&](const std::shared_ptr<net::Connection>& conn) {
      if (passed_over) passed_over->push_back(conn);
    };
    {
      std::lock_guard lock(conns_mu);
      if (auto it = restart_seen.find(remote); it != restart_seen.end()) restarted = it->second;
      for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
        const ConnEntry& c = it->second;
        if (!c.quic || c.remote_id_hex != remote) continue;
        if (c.stalled || c.proved_snapshot != snapshot) {
          pass_over(c.quic);
        } else {
          candidates.emplace_back(it->first, c.quic);
        }
      }
    }
    const auto now = Clock::now();
    for (const auto& [id, conn] : candidates) {
      auto heard = conn->last_heard();
      const auto keep_alive = conn->keep_alive();
      if (!heard || (restarted && *heard < *restarted) ||
          (keep_alive.count() > 0 && now - *heard > keep_alive + options.live_conn_margin)) {
        pass_over(conn);
        continue;
      }
      if (chosen) *chosen = conn;
      return DialedConn{id, remote};
    }
    return std::nullopt;
  }

  // Whether the node of `addr` stopped and no connection to it was made
  // since.
  bool known_stopped(const proto::PeerAddr& addr) {
    std::lock_guard lock(conns_mu);
    return stopped_seen.contains(proto::key_to_hex(addr.id.bytes));
  }
  // How the last connection to the node of `addr` ended when its process
  // was gone or it fell silent, and no connection to it was made since;
  // nullopt otherwise.
  std::optional<GoneSeen> known_gone(const proto::PeerAddr& addr) {
    std::lock_guard lock(conns_mu);
    auto it = gone_seen.find(proto::key_to_hex(addr.id.bytes));
    if (it == gone_seen.end()) return std::nullopt;
    return it->second;
  }
  // Whether another open connection to `remote` is in the table; the
  // connections' lock is held.
  bool live_conn_locked(const std::string& remote) const {
    for (const auto& [id, c] : conns)
      if (c.quic && c.remote_id_hex == remote && !c.quic->is_closed()) return true;
    return false;
  }

  // Closes the connections a new one to the same node replaced; each then
  // leaves the table as any ended connection does, and its task ends.
  static void close_replaced(const std::vector<std::shared_ptr<net::Connection>>& replaced) {
    for (const auto& conn : replaced) conn->close(0, "replaced");
  }

  // Marks the connection stalled, when it is still in the table.
  void mark_stalled(std::uint64_t conn_id) {
    std::lock_guard lock(conns_mu);
    if (auto it = conns.find(conn_id); it != conns.end()) it->second.stalled = true;
  }

  net::ConnContext context() {
    net::ConnContext ctx;
    if (auto a = addr_json(net::own_peer_addr(*endpoint))) ctx.own_addr = std::move(*a);
    ctx.endpoint = endpoint;
    ctx.shared = shared_from_this();
    ctx.node_public_key = endpoint->id();
    // A dial always runs the proof: an empty source proves nothing.
    ctx.seed_source = options.seed_source ? options.seed_source : [] { return std::vector<net::SubnetSeed>{}; };
    ctx.proof = options.proof;
    std::lock_guard lock(hooks_mu);
    if (hooks) ctx.hooks = *hooks;
    return ctx;
  }
};

QuicNetHost::QuicNetHost(std::shared_ptr<net::Endpoint> endpoint, NetHostOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->endpoint = std::move(endpoint);
  shared_->options = std::move(options);
  shared_->hooks = shared_->options.membership_hooks;
  shared_->node_id_hex = net::node_endpoint_id(*shared_->endpoint);
  tasks_started_ = shared_->spawn([](Shared& s) { s.accept_loop(); }, "the accept loop") &&
                   shared_->spawn([](Shared& s) { s.housekeeping(); }, "the housekeeping task");
}

QuicNetHost::~QuicNetHost() {
  shared_->stopping = true;
  shared_->endpoint->close();
}

void QuicNetHost::close_for_stop() {
  shared_->stopping = true;
  shared_->endpoint->close(net::kNodeStoppingReason);
}

std::expected<std::shared_ptr<QuicNetHost>, NetHostError> run_broker_net(const proto::SigningKey& key,
                                                                        NetHostOptions options) {
  // A loopback-only node asks no time server.
  pairing::set_ntp_enabled(options.bind_mode.tag != net::BindMode::Tag::Loopback);
  net::EndpointOptions eo;
  eo.relay = options.relay;
  eo.alpns = {std::string(net::ALPN_NET), std::string(net::ALPN_PAIR)};
  eo.secret_key = &key.secret_bytes();
  eo.bind_mode = options.bind_mode;
  eo.no_local_discovery = options.no_local_discovery;
  auto ep = net::bind_endpoint(eo, options.env);
  if (!ep) return std::unexpected(other(ep.error().display()));
  auto host = std::make_shared<QuicNetHost>(std::move(*ep), std::move(options));
  // Without its accept loop and housekeeping the host would serve nothing.
  if (!host->tasks_started()) return std::unexpected(other("network host: its threads could not be started"));
  return host;
}

std::shared_ptr<net::Endpoint> QuicNetHost::endpoint() const { return shared_->endpoint; }
net::ConnContext QuicNetHost::conn_context() { return shared_->context(); }

std::string QuicNetHost::node_endpoint_id() { return shared_->node_id_hex; }

std::optional<json::Value> QuicNetHost::node_endpoint_addr() {
  return net::own_peer_addr(*shared_->endpoint).to_value();
}

std::uint64_t QuicNetHost::conn_count() {
  std::lock_guard lock(shared_->conns_mu);
  return shared_->conns.size();
}

std::optional<std::string> QuicNetHost::conn_remote_id(std::uint64_t conn_id) {
  std::lock_guard lock(shared_->conns_mu);
  auto it = shared_->conns.find(conn_id);
  if (it == shared_->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

std::optional<json::Value> QuicNetHost::conn_remote_addr(std::uint64_t conn_id) {
  std::shared_ptr<net::Connection> conn;
  {
    std::lock_guard lock(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end() || !it->second.quic) return std::nullopt;
    conn = it->second.quic;
  }
  return addr_json(net::current_endpoint_addr(*conn));
}

NetHostResult<DialedConn> QuicNetHost::dial_bounded(const proto::PeerAddr& addr) {
  // A peer already connected keeps its one connection: every dial making
  // its own would leave them all open for good, the keep-alive holding them.
  std::vector<std::shared_ptr<net::Connection>> replaced;
  std::shared_ptr<net::Connection> conn;
  if (auto live = shared_->live_conn_to(proto::key_to_hex(addr.id.bytes), &replaced, &conn)) {
    // Heard from lately, it may still be held by a process that is gone
    // (its daemon killed and started again since, and the new one not
    // heard from yet): it is handed out once its peer answered a ping, a
    // round trip. Unanswered, a new one is dialled; registering it probes
    // this one, which ends unless its peer answers after all (a slow one
    // keeps it).
    if (conn->answers_ping(Clock::now() + shared_->options.dial_ping)) return *live;
  }
  // A node that said it stopped is dialed with a short bound: back, it is
  // reached as any other; still down, the line says so without the wait.
  // One whose process was found gone gets a little longer: a daemon that
  // a supervisor starts again is back within it.
  const bool stopped = shared_->known_stopped(addr);
  const std::optional<GoneSeen> gone = stopped ? std::nullopt : shared_->known_gone(addr);
  auto bound = shared_->options.op_bound;
  if (stopped) bound = std::min(bound, kStoppedPeerProbe);
  if (gone) bound = std::min(bound, kGonePeerProbe);
  const auto deadline = Clock::now() + bound;
  const auto timed_out = [&] {
    if (stopped) return std::unexpected(other(std::string(proto::kPeerStoppedText)));
    if (gone) return std::unexpected(other(gone_text(*gone, bound)));
    return std::unexpected(other(bound_exceeded_text(bound)));
  };
  auto ctx = shared_->context();
  if (!shared_->dial_permits.try_acquire_until(deadline)) return timed_out();
  auto dialed = net::dial_peer(std::move(ctx), addr, deadline);
  shared_->dial_permits.release();
  if (!dialed) {
    if (Clock::now() >= deadline) return timed_out();
    return std::unexpected(other(dialed.error().message()));
  }
  shared_->close_replaced(replaced);
  return DialedConn{dialed->conn_id, dialed->remote_id_hex};
}

void QuicNetHost::submit_dial(const proto::PeerAddr& addr, std::string remote_id_hex) {
  // The same for a dial in the background (the peer pump's, made again
  // after an exchange failed): a live connection whose peer answers a ping
  // is announced once more instead of a new one being made next to it,
  // which the keep-alive would hold open for good; one whose peer does not
  // answer has a new one made, whose registration probes it.
  std::vector<std::shared_ptr<net::Connection>> replaced;
  std::shared_ptr<net::Connection> conn;
  const auto live = shared_->live_conn_to(proto::key_to_hex(addr.id.bytes), &replaced, &conn);
  const std::string target = remote_id_hex;
  const bool started = shared_->spawn([addr, remote = std::move(remote_id_hex), ctx = shared_->context(), live, conn,
                                       replaced = std::move(replaced)](Shared& s) mutable {
    if (live && conn->answers_ping(Clock::now() + s.options.dial_ping)) {
      json::Value at;
      if (auto a = addr_json(net::current_endpoint_addr(*conn))) at = std::move(*a);
      s.emit({0, "connected", live->conn_id, live->remote_id_hex, std::nullopt, std::move(at)});
      return;
    }
    s.dial_permits.acquire();
    const auto bound = s.options.op_bound;
    const auto deadline = Clock::now() + bound;
    auto dialed = net::dial_peer(std::move(ctx), addr, deadline);
    s.dial_permits.release();
    if (dialed) {
      s.close_replaced(replaced);
      return;
    }
    std::string reason = Clock::now() >= deadline
                             ? fmt::format("submit-dial exceeded the {} bound (peer unresponsive)", bound_text(bound))
                             : dialed.error().message();
    s.emit({0, "dial-failed", 0, remote, std::move(reason), json::Value()});
  }, "a dial");
  if (!started) shared_->emit({0, "dial-failed", 0, target, "no thread could be started for the dial", json::Value()});
}

DialedConn QuicNetHost::dial_loopback() {
  std::lock_guard lock(shared_->loopback_mu);
  if (!shared_->loopback_conn) {
    const std::uint64_t id = shared_->next_conn_id.fetch_add(1);
    std::lock_guard conns(shared_->conns_mu);
    shared_->conns[id] = ConnEntry{shared_->node_id_hex, nullptr, {}, {}};
    shared_->loopback_conn = id;
  }
  return {*shared_->loopback_conn, shared_->node_id_hex};
}

NetHostResult<std::uint64_t> QuicNetHost::open_stream(std::uint64_t conn_id) {
  ConnEntry entry;
  {
    std::lock_guard lock(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end()) return std::unexpected(not_found(fmt::format("no such conn {}", conn_id)));
    entry = it->second;
  }
  if (!entry.quic) {
    auto [near, far] = pipe_pair();
    shared_->register_stream(conn_id, entry.remote_id_hex, std::move(far), false);
    return shared_->register_stream(conn_id, entry.remote_id_hex, std::move(near), true);
  }
  const auto bound = shared_->options.op_bound;
  const auto deadline = Clock::now() + bound;
  auto stream = entry.quic->open_stream(deadline);
  if (!stream) {
    if (Clock::now() >= deadline) {
      // The peer holds back its stream credit: later dials make a new
      // connection rather than waiting out the bound on this one again.
      shared_->mark_stalled(conn_id);
      return std::unexpected(other(bound_exceeded_text(bound)));
    }
    return std::unexpected(other(stream.error().message()));
  }
  return shared_->register_stream(conn_id, entry.remote_id_hex, quic_stream_halves(*stream), true);
}

namespace {

// Writes `bytes` (a span, or a vector handed over) on `entry` and ends it
// when `finish`, one writer at a time, within `bound`. Last bytes go out
// with the end, saving the peer a packet and a wake-up.
template <class Bytes>
NetHostResult<void> send_within(StreamEntry& entry, Bytes&& bytes, bool finish, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::unique_lock lock(entry.send_mu, deadline);
  if (!lock.owns_lock()) return std::unexpected(other(bound_exceeded_text(bound)));
  if (bytes.empty()) {
    if (!finish) return {};
    if (auto done = entry.send->finish(); !done) return std::unexpected(other(std::move(done.error().message)));
    return {};
  }
  constexpr bool owned = std::is_same_v<std::remove_cvref_t<Bytes>, std::vector<std::uint8_t>>;
  std::expected<void, NetHostError> wrote;
  if constexpr (owned)
    wrote = finish ? entry.send->write_last_owned(std::move(bytes), deadline)
                   : entry.send->write_owned(std::move(bytes), deadline);
  else
    wrote = finish ? entry.send->write_last(bytes, deadline) : entry.send->write(bytes, deadline);
  if (!wrote) {
    if (Clock::now() >= deadline) return std::unexpected(other(bound_exceeded_text(bound)));
    return std::unexpected(other(std::move(wrote.error().message)));
  }
  return {};
}

}  // namespace

NetHostResult<void> QuicNetHost::send_on_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                                bool finish) {
  auto entry = shared_->find_stream(stream_id);
  if (!entry) return std::unexpected(not_found(fmt::format("no such stream {}", stream_id)));
  auto sent = send_within(*entry, bytes, finish, shared_->options.op_bound);
  if (sent && finish) shared_->mark_sent_end(*entry);
  return sent;
}

NetHostResult<void> QuicNetHost::send_owned_on_stream(std::uint64_t stream_id, std::vector<std::uint8_t> bytes,
                                                      bool finish) {
  auto entry = shared_->find_stream(stream_id);
  if (!entry) return std::unexpected(not_found(fmt::format("no such stream {}", stream_id)));
  auto sent = send_within(*entry, std::move(bytes), finish, shared_->options.op_bound);
  if (sent && finish) shared_->mark_sent_end(*entry);
  return sent;
}

NetHostResult<void> QuicNetHost::send_held_on_stream(std::uint64_t stream_id, std::vector<std::uint8_t> bytes,
                                                     bool finish, const std::function<bool()>& still_wanted) {
  // Only a piece a half takes whole (at most one chunk) can wait in turns.
  if (bytes.empty() || bytes.size() > STREAM_CHUNK_BYTES) return send_owned_on_stream(stream_id, std::move(bytes), finish);
  auto entry = shared_->find_stream(stream_id);
  if (!entry) return std::unexpected(not_found(fmt::format("no such stream {}", stream_id)));
  for (;;) {
    const auto deadline = Clock::now() + kHeldSendTurn;
    std::expected<void, NetHostError> wrote = std::unexpected(NetHostError{NetHostError::Kind::TimedOut, "timed out"});
    {
      std::unique_lock lock(entry->send_mu, deadline);
      if (lock.owns_lock()) {
        // A copy per turn: a turn that times out leaves the piece unsent.
        wrote = finish ? entry->send->write_last_owned(bytes, deadline) : entry->send->write_owned(bytes, deadline);
      }
    }
    if (wrote) break;
    const bool timed_out = wrote.error().kind == NetHostError::Kind::TimedOut || Clock::now() >= deadline;
    if (!timed_out) return std::unexpected(other(std::move(wrote.error().message)));
    if (shared_->stopping || !still_wanted()) return std::unexpected(other(bound_exceeded_text(shared_->options.op_bound)));
  }
  if (finish) shared_->mark_sent_end(*entry);
  return {};
}

std::vector<proto::NetStreamInfo> QuicNetHost::stream_infos() {
  std::vector<proto::NetStreamInfo> rows;
  std::lock_guard lock(shared_->streams_mu);
  for (const auto& [id, e] : shared_->streams) {
    std::lock_guard buf(e->mu);
    rows.push_back({id, e->conn_id, e->remote_id_hex, e->buf.next_seq, e->buf.finished, e->initiated_locally});
  }
  return rows;
}

NetHostResult<void> QuicNetHost::subscribe_stream(std::uint64_t stream_id, const ConnWriterPtr& writer,
                                                  std::uint64_t from_seq) {
  auto entry = shared_->find_stream(stream_id);
  if (!entry) return std::unexpected(not_found(fmt::format("no such stream {}", stream_id)));
  auto queue = shared_->queue_for(writer);
  if (!queue) return std::unexpected(other(std::string(kNoEventThread)));
  {
    std::lock_guard lock(entry->mu);
    entry->buf.subscriber = queue;
    // Queued under the buffer lock, so live chunks follow the replay in
    // order and none is sent twice.
    for (const Chunk& c : entry->buf.chunks) {
      if (c.seq >= from_seq) queue->push_to_flush({NetEvent::Kind::Data, stream_id, c.seq, c.data, {}});
    }
    shared_->mark_handed(*entry);
    if (entry->buf.finished) {
      queue->push_to_flush({NetEvent::Kind::Eof, stream_id, entry->buf.next_seq, {}, {}, {}, entry->buf.failure});
      entry->end_delivered = true;
      shared_->release_if_done(*entry);
    }
  }
  // A reader held back for want of a subscriber goes on at once.
  entry->room.notify_all();
  // A short replay is written by the subscribing connection's own thread;
  // a long one by the writer thread, so this connection goes on reading
  // its client's requests meanwhile (a client writing while it does not
  // read could otherwise hold both sides).
  queue->flush_here(2);
  return {};
}

void QuicNetHost::unsubscribe_stream(std::uint64_t stream_id, const ConnWriterPtr& writer) {
  auto entry = shared_->find_stream(stream_id);
  if (!entry) return;
  std::lock_guard lock(entry->mu);
  if (entry->buf.subscriber && entry->buf.subscriber->writer() == writer) entry->buf.subscriber.reset();
}

NetHostResult<void> QuicNetHost::subscribe_presence(const ConnWriterPtr& writer, std::uint64_t from_seq) {
  auto queue = shared_->queue_for(writer);
  if (!queue) return std::unexpected(other(std::string(kNoEventThread)));
  std::lock_guard lock(shared_->presence_mu);
  shared_->presence.subscriber = queue;
  for (const auto& event : shared_->presence.events) {
    if (event.seq >= from_seq) queue->push({NetEvent::Kind::Presence, 0, 0, nullptr, event});
  }
  return {};
}

void QuicNetHost::unsubscribe_presence(const ConnWriterPtr& writer) {
  std::lock_guard lock(shared_->presence_mu);
  auto& sub = shared_->presence.subscriber;
  if (sub && sub->writer() == writer) sub.reset();
}

bool QuicNetHost::subscribe_incoming(const ConnWriterPtr& writer) {
  auto queue = shared_->queue_for(writer);
  if (!queue) return false;
  {
    std::lock_guard lock(shared_->incoming_mu);
    shared_->incoming = queue;
  }
  std::vector<std::shared_ptr<StreamEntry>> all;
  {
    std::lock_guard lock(shared_->streams_mu);
    for (const auto& [id, e] : shared_->streams) all.push_back(e);
  }
  for (const auto& e : all) {
    std::lock_guard buf(e->mu);
    // A stream whose exchange is over is not offered to a new subscriber
    // (the brain after a restart) to be served again: its bytes are gone.
    if (e->initiated_locally || e->buf.next_seq == 0 || Shared::done_both_ways(*e)) continue;
    NetEvent event{NetEvent::Kind::Incoming, e->buf.stream_id};
    event.incoming = {e->buf.stream_id, e->conn_id, e->remote_id_hex, e->buf.next_seq, e->buf.finished, false};
    queue->push(std::move(event));
  }
  return true;
}

void QuicNetHost::unsubscribe_incoming(const ConnWriterPtr& writer) {
  std::lock_guard lock(shared_->incoming_mu);
  if (shared_->incoming && shared_->incoming->writer() == writer) shared_->incoming.reset();
}

void QuicNetHost::record_dial(proto::Minter minter, std::uint64_t op_id, std::uint64_t conn_id) {
  std::lock_guard lock(shared_->replay_mu);
  shared_->dial_replay[{minter, op_id}] = conn_id;
}

std::optional<std::uint64_t> QuicNetHost::replayed_dial(proto::Minter minter, std::uint64_t op_id) {
  std::lock_guard lock(shared_->replay_mu);
  auto it = shared_->dial_replay.find({minter, op_id});
  if (it == shared_->dial_replay.end()) return std::nullopt;
  return it->second;
}

void QuicNetHost::record_open(proto::Minter minter, std::uint64_t op_id, std::uint64_t stream_id) {
  std::lock_guard lock(shared_->replay_mu);
  shared_->open_replay[{minter, op_id}] = stream_id;
}

std::optional<std::uint64_t> QuicNetHost::replayed_open(proto::Minter minter, std::uint64_t op_id) {
  std::lock_guard lock(shared_->replay_mu);
  auto it = shared_->open_replay.find({minter, op_id});
  if (it == shared_->open_replay.end()) return std::nullopt;
  return it->second;
}

std::set<std::uint64_t> QuicNetHost::peer_stream_ids(std::uint64_t conn_id) {
  std::set<std::uint64_t> ids;
  std::lock_guard lock(shared_->streams_mu);
  for (const auto& [id, e] : shared_->streams) {
    if (e->conn_id == conn_id && !e->initiated_locally) ids.insert(id);
  }
  return ids;
}

NetHostResult<LoopbackPair> QuicNetHost::open_loopback_pair() {
  std::lock_guard pair(shared_->loopback_pair_mu);
  const std::uint64_t loop = dial_loopback().conn_id;
  const auto before = peer_stream_ids(loop);
  auto near = open_stream(loop);
  if (!near) return std::unexpected(near.error());
  for (std::uint64_t id : peer_stream_ids(loop)) {
    if (!before.contains(id)) return LoopbackPair{*near, id};
  }
  return std::unexpected(other("loopback peer row not registered"));
}

void QuicNetHost::set_stream_window(std::uint64_t stream_id, std::uint64_t window) {
  auto entry = shared_->find_stream(stream_id);
  if (!entry) return;
  std::lock_guard lock(entry->mu);
  entry->buf.window = window;
  entry->room.notify_all();
}

std::optional<StreamDrain> QuicNetHost::drain_stream(std::uint64_t stream_id) {
  auto entry = shared_->find_stream(stream_id);
  if (!entry) return std::nullopt;
  StreamDrain out;
  {
    std::lock_guard lock(entry->mu);
    for (const Chunk& c : entry->buf.chunks) out.bytes.append(c.data->begin(), c.data->end());
    while (!entry->buf.chunks.empty()) shared_->drop_oldest(*entry);
    out.finished = entry->buf.finished;
    if (out.finished) entry->end_delivered = true;
  }
  entry->room.notify_all();
  return out;
}

}  // namespace kyt::daemon

namespace kyt::daemon {

void QuicNetHost::prune_finished_streams() { shared_->prune_finished(); }
std::uint64_t QuicNetHost::retained_bytes() const { return shared_->retained; }
std::uint64_t QuicNetHost::readers_held() const { return shared_->held; }

void QuicNetHost::set_membership_hooks(pairing::MembershipHooks hooks) {
  std::lock_guard lock(shared_->hooks_mu);
  shared_->hooks = std::move(hooks);
}

namespace {

std::vector<net::SubnetSeed> seeds_of_subnets(const store::SubnetStore& subnets) {
  std::vector<net::SubnetSeed> out;
  for (const store::SubnetRecord& r : subnets.subnets) {
    auto seed = r.seed_bytes();
    if (!seed) continue;
    net::SubnetSeed s{r.name, *seed, r.epoch, std::nullopt, 0};
    if (auto prev = r.prev_seed_bytes()) {
      s.previous = prev->first;
      s.previous_epoch = prev->second;
    }
    s.withdrawn = r.withdrawn_seed_bytes();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::vector<net::SubnetSeed> subnet_seed_source(const std::filesystem::path& subnet_json) {
  return seeds_of_subnets(store::SubnetStore::load_from(subnet_json));
}

std::function<std::vector<net::SubnetSeed>()> cached_subnet_seed_source(const std::filesystem::path& subnet_json) {
  auto file = std::make_shared<store::CachedStoreFile<store::SubnetStore>>(
      subnet_json, [](const std::filesystem::path& f) { return store::SubnetStore::load_from(f); });
  return [file] { return seeds_of_subnets(*file->get()); };
}

std::function<std::string()> cached_roster_removal_mark(const std::filesystem::path& roster_json) {
  auto file = std::make_shared<store::CachedStoreFile<store::RosterStore>>(
      roster_json, [](const std::filesystem::path& f) { return store::RosterStore::load_from(f); });
  return [file] {
    std::string mark;
    for (const store::Tombstone& t : file->get()->tombstones) mark += t.subnet + '\n' + t.pubkey_hex + '\n';
    return mark;
  };
}

std::function<std::vector<proto::PeerAddr>(const std::string&)> cached_roster_level_peers(
    const std::filesystem::path& roster_json, const std::filesystem::path& peer_addrs_json, std::string own_hex) {
  auto roster = std::make_shared<store::CachedStoreFile<store::RosterStore>>(
      roster_json, [](const std::filesystem::path& f) { return store::RosterStore::load_from(f); });
  auto addrs = std::make_shared<store::CachedStoreFile<store::PeerAddrStore>>(
      peer_addrs_json, [](const std::filesystem::path& f) { return store::PeerAddrStore::load_from(f); });
  return [roster, addrs, own = std::move(own_hex)](const std::string& subnet) {
    std::vector<proto::PeerAddr> out;
    const auto r = roster->get();
    const auto known = addrs->get();
    std::set<std::string> seen;
    for (const store::RosterEntry& m : r->members) {
      if (m.subnet != subnet || m.pubkey_hex == own || !r->is_member(subnet, m.pubkey_hex)) continue;
      if (!seen.insert(m.pubkey_hex).second) continue;
      auto value = store::dial_address_for_node(m.pubkey_hex, *known);
      if (!value) continue;
      auto addr = proto::PeerAddr::from_value(*value);
      if (addr && addr->id.hex() == m.pubkey_hex) out.push_back(std::move(*addr));
    }
    return out;
  };
}

}  // namespace kyt::daemon
