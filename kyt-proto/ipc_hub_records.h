#pragma once
// The records of the drive hub and the tunnel hub, each on its own local
// socket. Drive kinds: "drive_write" (DriveWriteReq, no answer), "drive_take"
// (DriveTakeReq, answered "drive_result" with a DriveResult), "drive_clear"
// (DriveClearReq, no answer). Tunnel kinds: "tunnel_ensure" (answered
// "tunnel_ensured"), "tunnel_resolve" ("tunnel_result"), "tunnel_send" (no
// answer), "tunnel_recv" ("tunnel_recv_result"), "tunnel_clear" (no answer).
//
// Reading: object or array form; every request key is required, reply
// fields that are not required take their default when absent. data_b64 fields are kept as text for the consumer to
// decode.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kyt-json/json_record.h"

namespace kyt::proto {

// ---- drive hub ----

struct DriveWriteReq {
  std::string owner;
  std::string shell_id;
  std::string token;
  std::string frame;
  bool operator==(const DriveWriteReq&) const = default;
};

inline auto json_schema(json::For<DriveWriteReq>) {
  return json::record("DriveWriteReq", json::req("owner", &DriveWriteReq::owner),
                      json::req("shell_id", &DriveWriteReq::shell_id), json::req("token", &DriveWriteReq::token),
                      json::req("frame", &DriveWriteReq::frame));
}

struct DriveTakeReq {
  std::string owner;
  std::string shell_id;
  std::string token;
  bool operator==(const DriveTakeReq&) const = default;
};

inline auto json_schema(json::For<DriveTakeReq>) {
  return json::record("DriveTakeReq", json::req("owner", &DriveTakeReq::owner),
                      json::req("shell_id", &DriveTakeReq::shell_id), json::req("token", &DriveTakeReq::token));
}

struct DriveClearReq {
  std::string owner;
  std::string shell_id;
  bool operator==(const DriveClearReq&) const = default;
};

inline auto json_schema(json::For<DriveClearReq>) {
  return json::record("DriveClearReq", json::req("owner", &DriveClearReq::owner),
                      json::req("shell_id", &DriveClearReq::shell_id));
}

// The frame taken; none when nothing was parked (the key is then left out;
// null reads as none).
struct DriveResult {
  std::optional<std::string> frame;
  bool operator==(const DriveResult&) const = default;
};

inline auto json_schema(json::For<DriveResult>) {
  return json::record("DriveResult", json::def("frame", &DriveResult::frame, json::skip_none));
}

// ---- tunnel hub ----

// Which end of a tunnel.
enum class TunnelEnd : std::uint8_t { Owner, Shell };

inline auto json_schema(json::For<TunnelEnd>) {
  return json::enumeration<TunnelEnd>({{TunnelEnd::Owner, "Owner"}, {TunnelEnd::Shell, "Shell"}});
}

struct TunnelEnsureReq {
  std::string owner;
  std::string shell_id;
  std::string token;
  bool operator==(const TunnelEnsureReq&) const = default;
};

inline auto json_schema(json::For<TunnelEnsureReq>) {
  return json::record("TunnelEnsureReq", json::req("owner", &TunnelEnsureReq::owner),
                      json::req("shell_id", &TunnelEnsureReq::shell_id), json::req("token", &TunnelEnsureReq::token));
}

struct TunnelResolveReq {
  std::string owner;
  std::string shell_id;
  TunnelEnd end = TunnelEnd::Owner;
  std::string token;
  bool operator==(const TunnelResolveReq&) const = default;
};

inline auto json_schema(json::For<TunnelResolveReq>) {
  return json::record("TunnelResolveReq", json::req("owner", &TunnelResolveReq::owner),
                      json::req("shell_id", &TunnelResolveReq::shell_id), json::req("end", &TunnelResolveReq::end),
                      json::req("token", &TunnelResolveReq::token));
}

struct TunnelSendReq {
  std::uint64_t stream_id = 0;
  std::string data_b64;
  bool finish = false;
  bool operator==(const TunnelSendReq&) const = default;
};

inline auto json_schema(json::For<TunnelSendReq>) {
  return json::record("TunnelSendReq", json::req("stream_id", &TunnelSendReq::stream_id),
                      json::req("data_b64", &TunnelSendReq::data_b64), json::req("finish", &TunnelSendReq::finish));
}

struct TunnelRecvReq {
  std::uint64_t stream_id = 0;
  bool operator==(const TunnelRecvReq&) const = default;
};

inline auto json_schema(json::For<TunnelRecvReq>) {
  return json::record("TunnelRecvReq", json::req("stream_id", &TunnelRecvReq::stream_id));
}

struct TunnelClearReq {
  std::string owner;
  std::string shell_id;
  bool operator==(const TunnelClearReq&) const = default;
};

inline auto json_schema(json::For<TunnelClearReq>) {
  return json::record("TunnelClearReq", json::req("owner", &TunnelClearReq::owner),
                      json::req("shell_id", &TunnelClearReq::shell_id));
}

// The two stream ids of a tunnel, in the hub's order; read from an array of
// exactly two u64 ("a tuple of size 2").
struct TunnelStreams {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const TunnelStreams&) const = default;
};

}  // namespace kyt::proto

namespace kyt::json {
template <>
struct Codec<proto::TunnelStreams> {
  static bool decode(const Value& v, Decoder& d, proto::TunnelStreams& out);
  static Value encode(const proto::TunnelStreams& x);
};
}  // namespace kyt::json

namespace kyt::proto {

// The answer to tunnel_ensure: the stream pair, or why there is none (both
// written as null when none).
struct TunnelEnsured {
  std::optional<TunnelStreams> streams;
  std::optional<std::string> error;
  bool operator==(const TunnelEnsured&) const = default;
};

inline auto json_schema(json::For<TunnelEnsured>) {
  return json::record("TunnelEnsured", json::def("streams", &TunnelEnsured::streams, json::skip_none),
                      json::def("error", &TunnelEnsured::error, json::skip_none));
}

// The answer to tunnel_resolve (the key left out when none; null reads as
// none).
struct TunnelResult {
  std::optional<std::uint64_t> stream_id;
  bool operator==(const TunnelResult&) const = default;
};

inline auto json_schema(json::For<TunnelResult>) {
  return json::record("TunnelResult", json::def("stream_id", &TunnelResult::stream_id, json::skip_none));
}

// The answer to tunnel_recv: the bytes taken (possibly none) and whether the
// stream has finished.
struct TunnelRecvResult {
  std::string data_b64;
  bool finished = false;
  bool operator==(const TunnelRecvResult&) const = default;
};

inline auto json_schema(json::For<TunnelRecvResult>) {
  return json::record("TunnelRecvResult", json::req("data_b64", &TunnelRecvResult::data_b64),
                      json::def("finished", &TunnelRecvResult::finished));
}

}  // namespace kyt::proto
