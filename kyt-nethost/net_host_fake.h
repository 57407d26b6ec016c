/*
 * Bounded and loopback dials and stream opens add rows to two maps under one lock, and sends,
 * drains and subscriptions then work directly on those rows without starting a thread. Bytes sent
 * stay on the sending row, and on a loopback pair they also land in the row of the other end,
 * where a drain or a subscription reads them. A test can plant rows and errors in the public
 * fields beforehand and read the recorded results afterwards.
 */
#pragma once
// An in-memory NetHost for tests: connections and streams are table rows,
// dials succeed unless told to fail, and every call that would touch the
// network is counted so a test can tell a replay from a fresh action.
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "kyt-nethost/net_host.h"
#include "kyt-proto/ipc_frame.h"

namespace kyt::daemon {

class FakeNetHost : public NetHost {
 public:
  struct Stream {
    std::uint64_t conn_id = 0;
    // A chunk's index is its sequence number, so a test that plants received data appends it in
    // arrival order.
    std::vector<std::string> chunks;  // received, numbered from 0
    bool finished = false;
    std::vector<std::uint8_t> sent;   // what this node wrote
    bool send_finished = false;
    ConnWriterPtr subscriber;
    // Only stored by set_stream_window; no call here waits or drops chunks because of it.
    std::uint64_t window = 0;
    std::optional<std::uint64_t> peer;  // the other end of a loopback pair
  };

  std::string node_id = std::string(64, 'a');
  std::optional<json::Value> node_addr;
  std::optional<NetHostError> dial_error;  // set: every dial fails with it
  std::optional<NetHostError> loopback_error;  // set: open_loopback_pair fails with it
  std::optional<NetHostError> send_error;      // set: send_on_stream fails with it, sending nothing
  // Guards the tables against the hub threads and broker connections that
  // pair, send, drain and subscribe at once: every call takes it.
  std::recursive_mutex mutex;

  // The counters go up before the error and lookup checks, so failed calls count too. open_calls
  // also counts the near end of each loopback pair, and submit_dial leaves dial_calls alone.
  int dial_calls = 0;
  int open_calls = 0;
  int send_calls = 0;
  std::vector<std::pair<std::string, std::string>> submitted;  // (addr id hex, id text)

  std::map<std::uint64_t, std::string> conns;  // conn id -> remote id hex
  std::map<std::uint64_t, Stream> streams;
  ConnWriterPtr presence_subscriber;

  std::string node_endpoint_id() override { return node_id; }
  std::optional<json::Value> node_endpoint_addr() override { return node_addr; }
  std::uint64_t conn_count() override {
    std::lock_guard lock(mutex);
    return conns.size();
  }

  std::optional<std::string> conn_remote_id(std::uint64_t conn_id) override {
    std::lock_guard lock(mutex);
    auto it = conns.find(conn_id);
    if (it == conns.end()) return std::nullopt;
    return it->second;
  }
  std::optional<json::Value> conn_remote_addr(std::uint64_t conn_id) override {
    std::lock_guard lock(mutex);
    // Before the first dial_loopback, loopback_ is 0, which no generated id equals, so the
    // comparison then excludes no dialed connection.
    if (!conns.contains(conn_id) || conn_id == loopback_) return std::nullopt;
    return json::Value(fmt::format("addr-of-{}", conn_id));
  }

  NetHostResult<DialedConn> dial_bounded(const proto::PeerAddr& addr) override {
    std::lock_guard lock(mutex);
    ++dial_calls;
    if (dial_error) return std::unexpected(*dial_error);
    std::uint64_t id = next_id_++;
    conns[id] = addr.id.hex();
    return DialedConn{id, addr.id.hex()};
  }
  // Only notes the request: no connection row appears and no presence event is sent, whatever
  // dial_error holds.
  void submit_dial(const proto::PeerAddr& addr, std::string remote_id_hex) override {
    std::lock_guard lock(mutex);
    submitted.emplace_back(addr.id.hex(), std::move(remote_id_hex));
  }
  DialedConn dial_loopback() override {
    std::lock_guard lock(mutex);
    // 0 means not created yet. Later calls find the id set and return the same connection, adding
    // no second row.
    if (loopback_ == 0) {
      loopback_ = next_id_++;
      conns[loopback_] = node_id;
    }
    return {loopback_, node_id};
  }

  NetHostResult<std::uint64_t> open_stream(std::uint64_t conn_id) override {
    std::lock_guard lock(mutex);
    ++open_calls;
    if (!conns.contains(conn_id))
      return std::unexpected(NetHostError{NetHostError::Kind::NotFound, fmt::format("no such conn {}", conn_id)});
    std::uint64_t id = next_id_++;
    streams[id].conn_id = conn_id;
    return id;
  }
  // The owned and held variants are not overridden, so their base versions end up here and share
  // its counter and send_error.
  NetHostResult<void> send_on_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                     bool finish) override {
    std::lock_guard lock(mutex);
    ++send_calls;
    if (send_error) return std::unexpected(*send_error);
    auto it = streams.find(stream_id);
    if (it == streams.end())
      return std::unexpected(NetHostError{NetHostError::Kind::NotFound, fmt::format("no such stream {}", stream_id)});
    it->second.sent.insert(it->second.sent.end(), bytes.begin(), bytes.end());
    // The end is sticky: a later send without finish does not reopen the direction.
    it->second.send_finished = it->second.send_finished || finish;
    // On a loopback pair the bytes arrive at the other end as one chunk.
    if (it->second.peer) {
      Stream& far = streams[*it->second.peer];
      // An empty send adds no chunk, so a bare finish only marks the far end finished and uses no
      // sequence number.
      if (!bytes.empty()) far.chunks.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      far.finished = far.finished || finish;
    }
    return {};
  }

  NetHostResult<LoopbackPair> open_loopback_pair() override {
    std::lock_guard lock(mutex);
    if (loopback_error) return std::unexpected(*loopback_error);
    // dial_loopback and open_stream lock the mutex again on this thread, which is why it has to be
    // recursive.
    const std::uint64_t conn = dial_loopback().conn_id;
    auto near = open_stream(conn);
    if (!near) return std::unexpected(near.error());
    // The far end gets its row directly, not through open_stream, so it is not counted as an open.
    // On a fresh host the loopback connection is 1, the near end 2 and the far end 3.
    const std::uint64_t far = next_id_++;
    streams[far].conn_id = conn;
    streams[*near].peer = far;
    streams[far].peer = *near;
    return LoopbackPair{*near, far};
  }
  void set_stream_window(std::uint64_t stream_id, std::uint64_t window) override {
    std::lock_guard lock(mutex);
    if (auto it = streams.find(stream_id); it != streams.end()) it->second.window = window;
  }
  std::optional<StreamDrain> drain_stream(std::uint64_t stream_id) override {
    std::lock_guard lock(mutex);
    auto it = streams.find(stream_id);
    if (it == streams.end()) return std::nullopt;
    StreamDrain out;
    for (const std::string& chunk : it->second.chunks) out.bytes += chunk;
    // The chunks are handed out once, while finished stays set: draining an ended stream again
    // gives empty bytes and still reports the end.
    it->second.chunks.clear();
    out.finished = it->second.finished;
    return out;
  }
  std::vector<proto::NetStreamInfo> stream_infos() override {
    std::lock_guard lock(mutex);
    std::vector<proto::NetStreamInfo> rows;
    // Each stream's conn_id should have an entry in conns, since the indexing below would
    // otherwise add one with an empty remote id and raise conn_count.
    for (const auto& [id, s] : streams)
      rows.push_back({id, s.conn_id, conns[s.conn_id], s.chunks.size(), s.finished, true});
    return rows;
  }

  NetHostResult<void> subscribe_stream(std::uint64_t stream_id, const ConnWriterPtr& writer,
                                       std::uint64_t from_seq) override {
    std::lock_guard lock(mutex);
    auto it = streams.find(stream_id);
    if (it == streams.end())
      return std::unexpected(NetHostError{NetHostError::Kind::NotFound, fmt::format("no such stream {}", stream_id)});
    it->second.subscriber = writer;
    // Replay happens only at this moment; send_on_stream does not write to subscribers. With three
    // chunks and from_seq 1, chunks 1 and 2 are written, then, if the stream is finished, an end
    // record carrying 3. A from_seq at or past the count writes no data.
    for (std::uint64_t seq = from_seq; seq < it->second.chunks.size(); ++seq)
      send_envelope(*writer, proto::net_stream_data_envelope(stream_id, seq, as_bytes(it->second.chunks[seq])));
    if (it->second.finished)
      send_envelope(*writer, proto::record_envelope("net-stream-eof",
                                                    proto::NetStreamEof{stream_id, it->second.chunks.size()}));
    return {};
  }
  void unsubscribe_stream(std::uint64_t stream_id, const ConnWriterPtr& writer) override {
    std::lock_guard lock(mutex);
    auto it = streams.find(stream_id);
    // Comparing writers keeps a late unsubscribe by a replaced subscriber from removing its
    // successor.
    if (it != streams.end() && it->second.subscriber == writer) it->second.subscriber.reset();
  }
  // The starting sequence is ignored because no presence events are kept here to replay.
  NetHostResult<void> subscribe_presence(const ConnWriterPtr& writer, std::uint64_t) override {
    std::lock_guard lock(mutex);
    presence_subscriber = writer;
    return {};
  }
  void unsubscribe_presence(const ConnWriterPtr& writer) override {
    std::lock_guard lock(mutex);
    if (presence_subscriber == writer) presence_subscriber.reset();
  }

  std::set<std::uint64_t> peer_stream_ids(std::uint64_t) override { return {}; }
  // The hooks themselves are dropped; only the number of installations is kept.
  void set_membership_hooks(pairing::MembershipHooks) override { ++hooks_installed; }
  int hooks_installed = 0;

  void record_dial(proto::Minter minter, std::uint64_t op_id, std::uint64_t conn_id) override {
    std::lock_guard lock(mutex);
    dial_replay_[{minter, op_id}] = conn_id;
  }
  std::optional<std::uint64_t> replayed_dial(proto::Minter minter, std::uint64_t op_id) override {
    std::lock_guard lock(mutex);
    return find(dial_replay_, minter, op_id);
  }
  void record_open(proto::Minter minter, std::uint64_t op_id, std::uint64_t stream_id) override {
    std::lock_guard lock(mutex);
    open_replay_[{minter, op_id}] = stream_id;
  }
  std::optional<std::uint64_t> replayed_open(proto::Minter minter, std::uint64_t op_id) override {
    std::lock_guard lock(mutex);
    return find(open_replay_, minter, op_id);
  }

 private:
  using ReplayMap = std::map<std::pair<proto::Minter, std::uint64_t>, std::uint64_t>;
  // Takes no lock itself, so callers hold the mutex. It looks up without indexing, so asking for
  // an unknown operation adds no entry.
  static std::optional<std::uint64_t> find(const ReplayMap& map, proto::Minter minter, std::uint64_t op_id) {
    auto it = map.find({minter, op_id});
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  // The span borrows the string's memory, so the chunk must stay unchanged while it is in use;
  // subscribe_stream holds the lock for that time.
  static std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  // Shared by connections and streams, so a generated id never names both. It starts at 1 to keep
  // 0 free as the mark of a missing loopback.
  std::uint64_t next_id_ = 1;
  std::uint64_t loopback_ = 0;
  ReplayMap dial_replay_;
  ReplayMap open_replay_;
};

}  // namespace kyt::daemon
