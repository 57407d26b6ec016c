#pragma once
// The client of the digest hub, "kyt-daemon-digest-<hash>.sock": a one-shot
// snapshot, a reproject request and the follow loop of
// `endpoint digest <id> --follow`. Each operation takes the hub's socket
// name (and connects with the hello of role brain), or, as `..._on`, an
// open, handshaken connection that is closed on return.
#include <cstdint>
#include <functional>
#include <string_view>

#include "kyt-platform/local_socket.h"
#include "kyt-proto/digest.h"
#include "kyt-proto/ipc_digest_hub.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::proto {

// Connects to the hub's socket `socket_name` in this user's runtime folder
// and sends the hello (role brain); the connect or handshake failure.
IpcResult<platform::LocalStream> connect_digest_hub(std::string_view socket_name);

// Asks for the current digest of `id` with `over`: one "digest_snapshot",
// one answer read and decoded as a DigestResult (its kind not looked at).
// The connect, handshake, write or read failure, or InvalidData when the
// answer does not decode.
IpcResult<DigestResult> fetch_digest_snapshot(std::string_view socket_name, std::string_view id,
                                              const DigestOverride& over);
IpcResult<DigestResult> fetch_digest_snapshot_on(platform::LocalStream stream, std::string_view id,
                                                 const DigestOverride& over);

// Asks the hub to recompute `id` (which wakes its followers); reads nothing.
// The connect, handshake or write failure.
IpcResult<void> request_digest_reproject(std::string_view socket_name, std::string_view id);
IpcResult<void> request_digest_reproject_on(platform::LocalStream stream, std::string_view id);

// Follows the digest of `endpoint_id` from `from_version`: sends the
// "digest_subscribe" request and hands each pushed "digest_delta" to
// `print`, as one line of compact JSON when `json` is set, else as the
// rendered turn lines (nothing for an update without turns). Frames of other
// kinds are skipped. Returns success when the hub goes away (end of stream,
// read error, an oversized or undecodable frame); fails when the hub cannot
// be reached or the request cannot be written, or with InvalidData carrying
// the reader's message when a "digest_delta" payload is not a DigestUpdate.
IpcResult<void> follow_digest(std::string_view socket_name, std::string_view endpoint_id, std::uint64_t from_version,
                              bool json, const std::function<void(std::string_view)>& print);
IpcResult<void> follow_digest_on(platform::LocalStream stream, std::string_view endpoint_id, std::uint64_t from_version,
                                 bool json, const std::function<void(std::string_view)>& print);

}  // namespace kyt::proto
