#pragma once
// The broker's network operations on its local socket: dialing nodes,
// opening, sending on and following streams, listing streams, the network
// status and connection presence. Each record travels as the payload of an
// envelope whose kind is given beside it.
//
// Reading: object or array form; every field that is not required takes its
// default when absent. Node addresses (addr, remote_addr) are held as the
// JSON value that came, and read as a PeerAddr (ipc_peer_addr.h) only where
// the broker acts on them. Writing: keys in declaration order; optional
// fields are left out when none unless noted. Every number is u64.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_record.h"
#include "kyt-proto/envelope.h"
#include "kyt-proto/ipc_session_records.h"

namespace kyt::proto {

// "net-dial" and "net-dial-submit": dial a node.
struct NetDialReq {
  json::Value addr;  // required, null included
  std::optional<std::uint64_t> op_id;
  std::optional<Minter> minter;
  bool operator==(const NetDialReq&) const = default;
};

inline auto json_schema(json::For<NetDialReq>) {
  return json::record("NetDialReq", json::req("addr", &NetDialReq::addr),
                      json::def("op_id", &NetDialReq::op_id, json::skip_none),
                      json::def("minter", &NetDialReq::minter, json::skip_none));
}

// "net-dialed", the answer to "net-dial" and "net-dial-loopback".
struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  json::Value remote_addr;  // always written, null when unknown
  bool operator==(const NetDialed&) const = default;
};

inline auto json_schema(json::For<NetDialed>) {
  return json::record("NetDialed", json::req("conn_id", &NetDialed::conn_id),
                      json::req("remote_id_hex", &NetDialed::remote_id_hex),
                      json::def("op_id", &NetDialed::op_id, json::skip_none),
                      json::def("applied_now", &NetDialed::applied_now),
                      json::def("remote_addr", &NetDialed::remote_addr));
}

// "net-stream-open": open a bidirectional stream on a connection.
struct NetStreamOpenReq {
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  std::optional<Minter> minter;
  bool operator==(const NetStreamOpenReq&) const = default;
};

inline auto json_schema(json::For<NetStreamOpenReq>) {
  return json::record("NetStreamOpenReq", json::req("conn_id", &NetStreamOpenReq::conn_id),
                      json::def("op_id", &NetStreamOpenReq::op_id, json::skip_none),
                      json::def("minter", &NetStreamOpenReq::minter, json::skip_none));
}

// "net-stream-opened", the answer to "net-stream-open".
struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  bool operator==(const NetStreamOpened&) const = default;
};

inline auto json_schema(json::For<NetStreamOpened>) {
  return json::record("NetStreamOpened", json::req("stream_id", &NetStreamOpened::stream_id),
                      json::req("conn_id", &NetStreamOpened::conn_id),
                      json::def("op_id", &NetStreamOpened::op_id, json::skip_none),
                      json::def("applied_now", &NetStreamOpened::applied_now));
}

// "net-stream-send": send bytes on a stream.
struct NetStreamSendReq {
  std::uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  std::optional<Minter> minter;
  bool finish = false;
  bool operator==(const NetStreamSendReq&) const = default;
};

inline auto json_schema(json::For<NetStreamSendReq>) {
  return json::record("NetStreamSendReq", json::req("stream_id", &NetStreamSendReq::stream_id),
                      json::req("data_b64", &NetStreamSendReq::data_b64),
                      json::def("op_id", &NetStreamSendReq::op_id, json::skip_none),
                      json::def("minter", &NetStreamSendReq::minter, json::skip_none),
                      json::def("finish", &NetStreamSendReq::finish));
}

// "net-sent", the answer to a "net-stream-send" that carried an op_id.
struct NetSent {
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;  // required here, null refused
  bool applied_now = false;
  bool operator==(const NetSent&) const = default;
};

inline auto json_schema(json::For<NetSent>) {
  return json::record("NetSent", json::req("stream_id", &NetSent::stream_id), json::req("op_id", &NetSent::op_id),
                      json::def("applied_now", &NetSent::applied_now));
}

// "net-stream-subscribe": follow a stream's received data.
struct NetStreamSubscribeReq {
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
  bool operator==(const NetStreamSubscribeReq&) const = default;
};

inline auto json_schema(json::For<NetStreamSubscribeReq>) {
  return json::record("NetStreamSubscribeReq", json::req("stream_id", &NetStreamSubscribeReq::stream_id),
                      json::req("from_seq", &NetStreamSubscribeReq::from_seq));
}

// "net-stream-data": one chunk of a stream's received data.
struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const NetStreamData&) const = default;
};

inline auto json_schema(json::For<NetStreamData>) {
  return json::record("NetStreamData", json::req("stream_id", &NetStreamData::stream_id),
                      json::req("seq", &NetStreamData::seq), json::req("data_b64", &NetStreamData::data_b64));
}

// "net-stream-eof": the stream's received data has ended. `error` is set
// when it ended because reading failed (the connection was lost, the peer
// reset the stream), left out for the peer's own end of it: only the
// latter says the peer sent all it meant to. A reader built before the
// field reads every end as the peer's.
struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  std::optional<std::string> error;
  bool operator==(const NetStreamEof&) const = default;
};

inline auto json_schema(json::For<NetStreamEof>) {
  return json::record("NetStreamEof", json::req("stream_id", &NetStreamEof::stream_id),
                      json::req("next_seq", &NetStreamEof::next_seq),
                      json::def("error", &NetStreamEof::error, json::skip_none));
}

// One row of the stream table in "net-streams-reply".
struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  bool operator==(const NetStreamInfo&) const = default;
};

inline auto json_schema(json::For<NetStreamInfo>) {
  return json::record("NetStreamInfo", json::req("stream_id", &NetStreamInfo::stream_id),
                      json::req("conn_id", &NetStreamInfo::conn_id),
                      json::req("remote_id_hex", &NetStreamInfo::remote_id_hex),
                      json::req("next_seq", &NetStreamInfo::next_seq), json::def("finished", &NetStreamInfo::finished),
                      json::def("initiated_locally", &NetStreamInfo::initiated_locally));
}

// "net-streams-reply", the answer to "net-streams".
struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
  bool operator==(const NetStreamsReply&) const = default;
};

inline auto json_schema(json::For<NetStreamsReply>) {
  return json::record("NetStreamsReply", json::def("streams", &NetStreamsReply::streams));
}

// "net-status-reply", the answer to "net-status".
struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;  // left out when none
  json::Value addr;                        // always written, null when none
  std::uint64_t conn_count = 0;
  bool operator==(const NetStatusReply&) const = default;
};

inline auto json_schema(json::For<NetStatusReply>) {
  return json::record("NetStatusReply", json::req("enabled", &NetStatusReply::enabled),
                      json::def("node_id_hex", &NetStatusReply::node_id_hex, json::skip_none),
                      json::def("addr", &NetStatusReply::addr), json::def("conn_count", &NetStatusReply::conn_count));
}

// "net-presence-subscribe": follow connection presence.
struct NetPresenceSubscribeReq {
  std::uint64_t from_seq = 0;
  bool operator==(const NetPresenceSubscribeReq&) const = default;
};

inline auto json_schema(json::For<NetPresenceSubscribeReq>) {
  return json::record("NetPresenceSubscribeReq", json::req("from_seq", &NetPresenceSubscribeReq::from_seq));
}

// The reason of a "disconnected" event whose peer said, as it closed the
// connection, that its daemon stops.
inline constexpr std::string_view kPresenceNodeStopped = "node stopped";
// The reasons of a "disconnected" event whose peer's process is gone
// without a word: its host answered that nothing listens on its port, or it
// was silent for the transport's whole idle timeout.
inline constexpr std::string_view kPresenceNodeUnreachable = "node unreachable";
inline constexpr std::string_view kPresenceNodeSilent = "idle timeout";

// Why a dial fails at once: the node's daemon said it stopped when it
// closed its connections, and no connection to it was made since. Its
// hosted sessions ended with it.
inline constexpr std::string_view kPeerStoppedText =
    "its daemon stopped and closed its connections — the node is down until it starts again";

// Why a dial fails after a short wait: the node's last connection ended
// with its host saying nothing listens on its port, and the dial got no
// answer within its bound.
inline constexpr std::string_view kPeerGoneText =
    "its daemon is gone (nothing answers on its port) and did not answer within {} — the node is down until it "
    "starts again";

// Why a dial fails after a short wait: the node's last connection ended
// silent for the whole idle timeout (its process gone, or the network to it
// cut: the two look alike from here), and the dial got no answer within its
// bound. The first {} is how long nothing came from it, the second the bound.
inline constexpr std::string_view kPeerSilentText =
    "nothing came from that machine for {} and it did not answer within {} — its daemon may have stopped, or the "
    "network to it is cut";

// "net-presence-event": a connection came, went or failed.
struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;  // "connected", "disconnected", "dial-failed"; any text reads
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::string> reason;  // left out when none
  json::Value remote_addr;            // left out when null
  bool operator==(const NetPresenceEvent&) const = default;
};

inline auto json_schema(json::For<NetPresenceEvent>) {
  return json::record("NetPresenceEvent", json::req("seq", &NetPresenceEvent::seq),
                      json::req("kind", &NetPresenceEvent::kind), json::req("conn_id", &NetPresenceEvent::conn_id),
                      json::req("remote_id_hex", &NetPresenceEvent::remote_id_hex),
                      json::def("reason", &NetPresenceEvent::reason, json::skip_none),
                      json::def("remote_addr", &NetPresenceEvent::remote_addr, json::skip_default));
}

// The "net-stream-data" event for a chunk of raw bytes (base64-encoded
// here, with padding).
Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes);

}  // namespace kyt::proto
