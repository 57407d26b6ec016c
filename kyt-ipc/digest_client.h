#pragma once
// Clients of the digest hub: a one-shot snapshot and a reproject request.
// (The follow loop is digest_follow.h.)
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
// The same on an open, handshaken connection (closed on return).
IpcResult<DigestResult> fetch_digest_snapshot_on(platform::LocalStream stream, std::string_view id,
                                                 const DigestOverride& over);

// Asks the hub to recompute `id` (which wakes its followers); reads nothing.
// The connect, handshake or write failure.
IpcResult<void> request_digest_reproject(std::string_view socket_name, std::string_view id);
// The same on an open, handshaken connection (closed on return).
IpcResult<void> request_digest_reproject_on(platform::LocalStream stream, std::string_view id);

}  // namespace kyt::proto
