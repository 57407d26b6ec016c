#include "kyt-ipc/digest_client.h"

#include <string>
#include <utility>

#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::proto {

IpcResult<platform::LocalStream> connect_digest_hub(std::string_view socket_name) { return connect_ipc(socket_name); }

IpcResult<DigestResult> fetch_digest_snapshot(std::string_view socket_name, std::string_view id,
                                              const DigestOverride& over) {
  auto stream = connect_digest_hub(socket_name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return fetch_digest_snapshot_on(std::move(*stream), id, over);
}

IpcResult<DigestResult> fetch_digest_snapshot_on(platform::LocalStream stream, std::string_view id,
                                                 const DigestOverride& over) {
  const DigestReq req{std::string(id), 0, over};
  if (auto sent = write_ipc_frame(stream, record_envelope(std::string(kind::digest_snapshot), req)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  auto answer = read_ipc_frame(stream);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_payload<DigestResult>(answer->payload);
}

IpcResult<void> request_digest_reproject(std::string_view socket_name, std::string_view id) {
  auto stream = connect_digest_hub(socket_name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return request_digest_reproject_on(std::move(*stream), id);
}

IpcResult<void> request_digest_reproject_on(platform::LocalStream stream, std::string_view id) {
  const DigestReq req{std::string(id), 0, DigestOverride{}};
  return write_ipc_frame(stream, record_envelope(std::string(kind::digest_reproject), req));
}

}  // namespace kyt::proto
