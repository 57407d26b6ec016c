#pragma once
// The broker's network host as the broker's operations see it: the table of
// authenticated peer connections, the table of streams with their received
// chunks, the presence log, and the replay maps that remember which
// connection or stream an operation id produced.
//
// Blocking calls (dial_bounded, open_stream, send_on_stream) wait at most the
// host's operation bound; past it they fail with TimedOut and the text
// "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an
// ordinary per-peer error". Events for subscribers are written to the
// subscribing connection's ConnWriter, frame by frame under its lock.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-ipc/conn_writer.h"
#include "kyt-ipc/stream_drain.h"
#include "kyt-json/json_value.h"
#include "kyt-nethost/net_host_error.h"
#include "kyt-pairing/membership_hooks.h"
#include "kyt-proto/ipc_net_records.h"
#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-proto/ipc_session_records.h"

namespace kyt::daemon {

template <class T>
using NetHostResult = std::expected<T, NetHostError>;

// A dial's result: the new connection's id and the peer's node id as 64
// lower-case hexadecimal digits.
struct DialedConn {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

// The near and far end of a stream on this node's connection to itself.
struct LoopbackPair {
  std::uint64_t near_stream = 0;  // as opened by this node
  std::uint64_t far_stream = 0;   // the same stream as the accepting side registered it
};

class NetHost {
 public:
  virtual ~NetHost() = default;

  // This node's public key as 64 lower-case hexadecimal digits.
  virtual std::string node_endpoint_id() = 0;
  // This node's current address record as JSON, or nullopt when it cannot
  // be converted.
  virtual std::optional<json::Value> node_endpoint_addr() = 0;

  // The number of connection-table entries.
  virtual std::uint64_t conn_count() = 0;
  // The remote node id of a connection, or nullopt when it is not in the
  // table.
  virtual std::optional<std::string> conn_remote_id(std::uint64_t conn_id) = 0;
  // The remote address record of a connection as JSON, or nullopt when the
  // connection is not in the table, is the loopback, or has no address.
  virtual std::optional<json::Value> conn_remote_addr(std::uint64_t conn_id) = 0;

  // Dials `addr`, runs the seed-proof exchange and registers the connection
  // (presence event "connected"), within the bound.
  virtual NetHostResult<DialedConn> dial_bounded(const proto::PeerAddr& addr) = 0;
  // Starts the same dial in the background and returns at once; a failure
  // becomes a "dial-failed" presence event naming `remote_id_hex`.
  virtual void submit_dial(const proto::PeerAddr& addr, std::string remote_id_hex) = 0;
  // This node's connection to itself; the same id on every call.
  virtual DialedConn dial_loopback() = 0;

  // Opens a bidirectional stream on a connection, within the bound; returns
  // its id. "no such conn {}" (NotFound) for an unknown connection.
  virtual NetHostResult<std::uint64_t> open_stream(std::uint64_t conn_id) = 0;
  // Writes all of `bytes` and, when `finish`, ends the send side, within the
  // bound. "no such stream {}" (NotFound) for an unknown stream.
  virtual NetHostResult<void> send_on_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                             bool finish) = 0;
  // The same, taking the bytes over: a host may queue them without a copy.
  virtual NetHostResult<void> send_owned_on_stream(std::uint64_t stream_id, std::vector<std::uint8_t> bytes,
                                                   bool finish) {
    return send_on_stream(stream_id, bytes, finish);
  }
  // The same for a sender the far side may hold back for long (a terminal
  // attach's input while its program does not read): waits for room as
  // long as `still_wanted` holds (asked about once a second), not just the
  // bound. A piece is taken whole or not at all, so one that waited is
  // never sent twice or in part.
  virtual NetHostResult<void> send_held_on_stream(std::uint64_t stream_id, std::vector<std::uint8_t> bytes,
                                                  bool finish, const std::function<bool()>& /*still_wanted*/) {
    return send_owned_on_stream(stream_id, std::move(bytes), finish);
  }
  // One row per stream-table entry.
  virtual std::vector<proto::NetStreamInfo> stream_infos() = 0;

  // Makes `writer` the stream's only subscriber and writes its retained
  // chunks from `from_seq` (then the end, when the peer finished it).
  // "no such stream {}" (NotFound) for an unknown stream.
  virtual NetHostResult<void> subscribe_stream(std::uint64_t stream_id, const ConnWriterPtr& writer,
                                               std::uint64_t from_seq) = 0;
  // Removes the stream's subscriber only when it is `writer`.
  virtual void unsubscribe_stream(std::uint64_t stream_id, const ConnWriterPtr& writer) = 0;
  // Makes `writer` the only presence subscriber and writes the retained
  // presence events from `from_seq`; an error when it cannot write them
  // (no thread could be started for the connection's events).
  virtual NetHostResult<void> subscribe_presence(const ConnWriterPtr& writer, std::uint64_t from_seq) = 0;
  // Clears the presence subscriber only when it is `writer`.
  virtual void unsubscribe_presence(const ConnWriterPtr& writer) = 0;
  // Makes `writer` the only subscriber to peer-opened streams: each is
  // announced ("net-stream-incoming", its stream-table row) once its first
  // chunk has arrived, those that have one already at once. False when
  // this host cannot announce them, not at all or not now (no thread could
  // be started for the connection's events); the subscriber then polls the
  // table.
  virtual bool subscribe_incoming(const ConnWriterPtr& /*writer*/) { return false; }
  // Clears the incoming-stream subscriber only when it is `writer`.
  virtual void unsubscribe_incoming(const ConnWriterPtr& /*writer*/) {}

  // Opens a stream on the loopback connection and returns both of its ends;
  // bytes sent on one arrive at the other. A host without tunnel support
  // answers "net disabled".
  virtual NetHostResult<LoopbackPair> open_loopback_pair() {
    return std::unexpected(NetHostError{NetHostError::Kind::Other, "net disabled"});
  }
  // Sets how many undrained chunks make the stream's reader wait (0: never
  // wait, keep only the newest chunks). An unknown stream is ignored.
  virtual void set_stream_window(std::uint64_t /*stream_id*/, std::uint64_t /*window*/) {}
  // Takes every chunk buffered for the stream; nullopt for an unknown stream.
  virtual std::optional<StreamDrain> drain_stream(std::uint64_t /*stream_id*/) { return std::nullopt; }
  // Stream ids the peer opened on a connection.
  virtual std::set<std::uint64_t> peer_stream_ids(std::uint64_t conn_id) = 0;
  // Installs the hooks every later connection's exchange uses.
  virtual void set_membership_hooks(pairing::MembershipHooks hooks) = 0;
  // The daemon stops: every connection closes, telling its peer the node
  // stops, and the host serves nothing more.
  virtual void close_for_stop() {}

  // Replay maps, keyed by (minter, op_id); recording again replaces the id.
  virtual void record_dial(proto::Minter minter, std::uint64_t op_id, std::uint64_t conn_id) = 0;
  // The conn id recorded for (minter, op_id), or nullopt.
  virtual std::optional<std::uint64_t> replayed_dial(proto::Minter minter, std::uint64_t op_id) = 0;
  virtual void record_open(proto::Minter minter, std::uint64_t op_id, std::uint64_t stream_id) = 0;
  // The stream id recorded for (minter, op_id), or nullopt.
  virtual std::optional<std::uint64_t> replayed_open(proto::Minter minter, std::uint64_t op_id) = 0;
};

}  // namespace kyt::daemon
