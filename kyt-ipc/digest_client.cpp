/*
 * Talks to the digest hub in two layers. The fetch, reproject and follow calls that take a socket
 * name open a connection and pass it to their `_on` counterpart, which packs a DigestReq into an
 * envelope and writes it. What comes next differs: a snapshot reads one answer, a reproject
 * returns after the write, and a follow stays in a read loop that prints deltas. No state is kept
 * between calls, as each connection belongs to a single operation.
 */
#include "kyt-ipc/digest_client.h"

#include <string>
#include <utility>

#include "kyt-ipc/hub_common.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::proto {

namespace {

// Runs `operation` on a new connection to the hub at `socket_name`, or
// returns the connect or handshake failure.
template <class Operation>
auto on_new_connection(std::string_view socket_name, Operation&& operation)
    -> decltype(operation(std::declval<platform::LocalStream>())) {
  auto stream = connect_digest_hub(socket_name);
  // The error is converted to the operation's own result type, so callers see a failed connect
  // just like a failed request, and `operation` is not run.
  if (!stream) return std::unexpected(std::move(stream.error()));
  return operation(std::move(*stream));
}

}  // namespace

IpcResult<platform::LocalStream> connect_digest_hub(std::string_view socket_name) { return connect_ipc(socket_name); }

IpcResult<DigestResult> fetch_digest_snapshot(std::string_view socket_name, std::string_view id,
                                              const DigestOverride& over) {
  // Capturing by reference works because the operation runs before this call returns, while `id`
  // and `over` are still alive.
  return on_new_connection(socket_name, [&](platform::LocalStream stream) {
    return fetch_digest_snapshot_on(std::move(stream), id, over);
  });
}

IpcResult<DigestResult> fetch_digest_snapshot_on(platform::LocalStream stream, std::string_view id,
                                                 const DigestOverride& over) {
  const DigestReq req{std::string(id), 0, over};
  return daemon::exchange_on<DigestResult>(stream, record_envelope(std::string(kind::digest_snapshot), req));
}

IpcResult<void> request_digest_reproject(std::string_view socket_name, std::string_view id) {
  return on_new_connection(socket_name, [&](platform::LocalStream stream) {
    return request_digest_reproject_on(std::move(stream), id);
  });
}

IpcResult<void> request_digest_reproject_on(platform::LocalStream stream, std::string_view id) {
  const DigestReq req{std::string(id), 0, DigestOverride{}};
  return write_ipc_frame(stream, record_envelope(std::string(kind::digest_reproject), req));
}

IpcResult<void> follow_digest(std::string_view socket_name, std::string_view endpoint_id, std::uint64_t from_version,
                              bool json, const std::function<void(std::string_view)>& print) {
  return on_new_connection(socket_name, [&](platform::LocalStream stream) {
    return follow_digest_on(std::move(stream), endpoint_id, from_version, json, print);
  });
}

IpcResult<void> follow_digest_on(platform::LocalStream stream, std::string_view endpoint_id, std::uint64_t from_version,
                                 bool json, const std::function<void(std::string_view)>& print) {
  const DigestReq req{std::string(endpoint_id), from_version, DigestOverride{}};
  // A failed write is reported, unlike a failed read below: without the subscription the follow
  // never began.
  if (auto sent = write_ipc_frame(stream, record_envelope(std::string(kind::digest_subscribe), req)); !sent) {
    return sent;
  }
  while (true) {
    auto envelope = read_ipc_frame(stream);
    if (!envelope) return {};  // the hub went away: the follow ends quietly
    if (envelope->kind != kind::digest_delta) continue;
    auto update = read_payload<DigestUpdate>(envelope->payload);
    // Deltas printed before this one stay printed.
    if (!update) return std::unexpected(std::move(update.error()));
    if (json) {
      print(update->to_json() + "\n");
    } else {
      // The rendered text already ends its lines, so only the JSON branch adds a newline. An
      // update with an empty turn list renders to nothing and is not passed on.
      const std::string text = Digest{std::move(update->turns)}.render_text();
      if (!text.empty()) print(text);
    }
  }
}

}  // namespace kyt::proto
