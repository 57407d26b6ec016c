#pragma once
// What the attach and transfer routes check of a stream's first record
// before their services run; a stream that fails is refused (finished with
// no data, see refuse_stream).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-ipc/broker_client.h"
#include "kyt-json/json_value.h"

namespace kyt::brain {

inline constexpr std::string_view kAttachRefused = "attach refused: unlabeled/unknown session";
inline constexpr std::string_view kTransferRefused = "xfer refused: no endpoint named";
inline constexpr std::string_view kTransferUnknownEndpoint = "xfer refused: no such endpoint here";

// The hosted session an attach request is for.
struct AttachTarget {
  std::string label;  // the session's endpoint
  std::uint64_t session_id = 0;
  bool endpoint_named = false;  // the request named the endpoint
  std::string run;              // which run of the program it is (SessionInfo::run)
  bool operator==(const AttachTarget&) const = default;
};

// A non-empty "endpoint_id" must be the endpoint of a hosted session (no
// falling back to "session_id"); otherwise "session_id" must be a
// non-negative integer naming a session with an endpoint. nullopt: refuse
// with kAttachRefused.
std::optional<AttachTarget> identify_attach_session(daemon::BrokerClient& client, const json::Value& first);

// The transfer record's "endpoint" when it is a valid endpoint id with a
// perch on this node: its access list is what admits the peer, so a name
// without one must not open the folder. Otherwise the refusal text:
// kTransferRefused when no non-empty text is named, else
// kTransferUnknownEndpoint.
std::expected<std::string, std::string_view> transfer_endpoint(const json::Value& first);

}  // namespace kyt::brain
