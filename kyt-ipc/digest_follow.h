#pragma once
// `endpoint digest <id> --follow`: subscribe at the digest hub and print
// every change it pushes until the hub closes the connection.
#include <cstdint>
#include <functional>
#include <string_view>

#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::proto {

// Connects to the digest hub at `socket_name` (with the hello of role
// brain) and follows the digest of `endpoint_id` from `from_version` as
// follow_digest_on does. A failure to connect or to send the hello is
// returned as the error.
IpcResult<void> follow_digest(std::string_view socket_name, std::string_view endpoint_id, std::uint64_t from_version,
                              bool json, const std::function<void(std::string_view)>& print);

// On an open, handshaken hub connection: sends the "digest_subscribe"
// request and hands each pushed "digest_delta" to `print`, as one line of
// compact JSON when `json` is set, else as the rendered turn lines (nothing
// for an update without turns). Frames of other kinds are skipped. Returns
// success when the hub goes away (end of stream, read error, an oversized
// or undecodable frame); fails when the request cannot be written, or with
// InvalidData carrying the reader's message when a "digest_delta" payload
// is not a DigestUpdate. The connection is closed on return.
IpcResult<void> follow_digest_on(platform::LocalStream stream, std::string_view endpoint_id, std::uint64_t from_version,
                                 bool json, const std::function<void(std::string_view)>& print);

}  // namespace kyt::proto
