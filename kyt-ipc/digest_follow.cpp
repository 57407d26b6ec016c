/*
 * Follows one endpoint's digest over a single local stream. The connecting entry point only opens
 * the stream and moves it into the second function, which subscribes once and then blocks on
 * reads. Output leaves through the caller's callback, on the calling thread, so a slow callback
 * delays the next read.
 */
#include "kyt-ipc/digest_follow.h"

#include <string>
#include <utility>

#include "kyt-proto/digest.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"

namespace kyt::proto {

IpcResult<void> follow_digest(std::string_view socket_name, std::string_view endpoint_id, std::uint64_t from_version,
                              bool json, const std::function<void(std::string_view)>& print) {
  auto stream = connect_ipc(socket_name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return follow_digest_on(std::move(*stream), endpoint_id, from_version, json, print);
}

IpcResult<void> follow_digest_on(platform::LocalStream stream, std::string_view endpoint_id, std::uint64_t from_version,
                                 bool json, const std::function<void(std::string_view)>& print) {
  const DigestReq req{std::string(endpoint_id), from_version, DigestOverride{}};
  if (auto sent = write_ipc_frame(stream, record_envelope("digest_subscribe", req)); !sent) return sent;

  while (true) {
    auto envelope = read_ipc_frame(stream);
    if (!envelope) return {};  // the hub went away: the follow ends quietly
    if (envelope->kind != "digest_delta") continue;
    auto update = read_payload<DigestUpdate>(envelope->payload);
    if (!update) return std::unexpected(std::move(update.error()));
    if (json) {
      print(update->to_json() + "\n");
    } else {
      // The turns are moved out, so the update must not be read after this. Unlike the JSON
      // branch, text that renders empty never reaches the callback.
      const std::string text = Digest{std::move(update->turns)}.render_text();
      if (!text.empty()) print(text);
    }
  }
}

}  // namespace kyt::proto
